import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { setTransport } from '../bridge';

// The suite runs beside the native test programs on a loaded machine: waiting for an element
// may take longer than the library's one second without anything being wrong.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  setTransport(null);
});
