import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDispatch, setTransport } from './bridge';
import { installDisplayRestore } from './display';
import { parseViewRequest } from './query';
import { App } from './app/App';
import './styles.css';

installDispatch();
installDisplayRestore();

async function start() {
  if (import.meta.env.DEV || import.meta.env.MODE === 'flows') {
    // Only under the development server (`npx vite`) and in the page the test build embeds (`npm run
    // build:flows`): a preview against the in-memory mailbox with ?fake=1 (?count=N sizes the inbox). The page
    // as it ships has neither the module nor the parameters.
    const params = new URLSearchParams(window.location.search);
    if (params.get('fake') === '1') {
      const { fakeTransport, makeMailbox } = await import('./fake_bridge');
      setTransport(fakeTransport(makeMailbox(Number(params.get('count') ?? 200) || 200)));
    }
  }
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App request={parseViewRequest(window.location.search)} />
    </StrictMode>,
  );
}

void start();
