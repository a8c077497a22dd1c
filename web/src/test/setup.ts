import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { setTransport } from '../bridge';
import { keepWindowChoices } from '../calendar/calendar_surface_state';
import { DEFAULT_ZOOM } from '../calendar/period';

// The suite runs beside the native test programs on a loaded machine: waiting for an element
// may take longer than the library's one second without anything being wrong.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  setTransport(null);
  // Each test opens a window of its own: the calendar's choices of the last one are not kept.
  keepWindowChoices({ zoom: DEFAULT_ZOOM, extraZone: null });
});
