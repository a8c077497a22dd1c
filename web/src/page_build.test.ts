// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { build, type Rollup } from 'vite';

const LANGUAGES = 'bg cs da de el es et fi fr ga hr hu it lt lv mt nl pl pt ro sk sl sv'.split(' ');
const SCRIPTS = [
  'index',
  'jsx-runtime',
  'mail-api',
  'locale-en',
  'composer',
  'message-window',
  'accounts-window',
  'agent-settings',
  'ai-assistant',
  'mail-native-links',
];
const STYLES = ['index', 'composer', 'accounts-window', 'agent-settings', 'ai-assistant'];
const IMAGES = ['quillpost-mark', 'google-g'];

async function shippedFiles(): Promise<{ names: string[]; page: string; output: Rollup.OutputBundle[string][] }> {
  // As `npm run build` builds it: for production, not for the test run.
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  const result = (await build({
    configFile: fileURLToPath(new URL('../vite.config.ts', import.meta.url)),
    logLevel: 'silent',
    build: { write: false },
  }).finally(() => {
    process.env.NODE_ENV = mode;
  })) as Rollup.RollupOutput;
  const output = result.output;
  const page = output.find((f) => f.fileName === 'index.html');
  return { names: output.map((f) => f.fileName), page: page && page.type === 'asset' ? String(page.source) : '', output };
}

describe('the built page', () => {
  it('ships the page and its 40 assets: the named modules, style sheets and marks and one catalogue per further language', async () => {
    const { names, page, output } = await shippedFiles();
    const asset = (name: string, extension: string) => new RegExp(`^assets/${name}-[\\w-]{8}\\.${extension}$`);
    const expected = [
      ...[...SCRIPTS, ...LANGUAGES].map((name) => asset(name, 'js')),
      ...STYLES.map((name) => asset(name, 'css')),
      ...IMAGES.map((name) => asset(name, 'png')),
    ];
    for (const pattern of expected)
      expect(
        names.filter((n) => pattern.test(n)),
        String(pattern),
      ).toHaveLength(1);
    expect(names.filter((n) => n !== 'index.html' && !expected.some((p) => p.test(n)))).toEqual([]);
    expect(names).toHaveLength(41);
    // The development preview's in-memory back end is not part of it.
    for (const file of output) if (file.type === 'chunk') expect(file.code).not.toContain('makeMailbox');

    const entry = names.find((n) => /^assets\/index-[\w-]{8}\.js$/.test(n));
    expect(page).toContain(`<script type="module" crossorigin src="/${entry}"></script>`);
    for (const name of ['locale-en', 'jsx-runtime', 'mail-api']) {
      expect(page).toMatch(new RegExp(`<link rel="modulepreload" crossorigin href="/assets/${name}-[\\w-]{8}\\.js">`));
    }
  }, 60000);
});
