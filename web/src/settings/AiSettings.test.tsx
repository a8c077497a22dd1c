import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { AiSettingsSection } from './AiSettings';

describe('the AI setting', () => {
  it('shows why the model set-up failed, not only that it did', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['ai.status'] = () => ({
      choice: 'enabled',
      phase: 'error',
      hardware: { tier: 'A', memory_bytes: null, cpu_cores: 4, free_disk_bytes: null },
      language_model_id: 'big',
      downloads: [],
      error: 'AI model checksum or size did not match the manifest',
      runtime_available: false,
      benchmarks: [],
    });
    setTransport(fakeTransport(box, h));
    render(<AiSettingsSection />);
    expect((await screen.findByRole('alert')).textContent).toBe('AI model checksum or size did not match the manifest');
  });
});
