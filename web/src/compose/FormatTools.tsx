// The formatting tools over the message body: undo and redo, marks, font, colours, alignment,
// indentation, lists, links and tables (with their row and column tools while the caret is in one).
import { useState } from 'react';
import { msg, t } from '../i18n';
import {
  FONT_FAMILIES,
  FONT_SIZES,
  align,
  applyStyle,
  changeTable,
  indent,
  insertLink,
  insertTable,
  linkAddressValid,
  removeLink,
  steppedSize,
  toggleMark,
  type Alignment,
  type Mark,
  type TableChange,
} from './format_tools';

/** A change of the body at the selection; false when it changed nothing. */
export type BodyChange = (root: HTMLElement, range: Range) => boolean | void;

/** What the tools show of the selection: its font, and whether it stands in a table or a link. */
export interface SelectionView {
  /** null: the selection holds several. */
  family: string | null;
  size: string | null;
  inTable: boolean;
  inLink: boolean;
}

export const NO_SELECTION: SelectionView = { family: '', size: '', inTable: false, inLink: false };

/** A tool: its label, its keys, what it does and the face of its button. */
type Tool = [string, string | undefined, BodyChange, string];

const mark =
  (m: Mark): BodyChange =>
  (root, range) =>
    toggleMark(root, range, m);
const aligned =
  (a: Alignment): BodyChange =>
  (root, range) =>
    align(root, range, a);

const MARKS: Tool[] = [
  [msg('Strikethrough'), undefined, mark('s'), 'S̶'],
  [msg('Subscript'), undefined, mark('sub'), 'x₂'],
  [msg('Superscript'), undefined, mark('sup'), 'x²'],
];

const BLOCK_TOOLS: Tool[] = [
  [msg('Align left'), undefined, aligned('left'), '⇤'],
  [msg('Align centre'), undefined, aligned('center'), '↔'],
  [msg('Align right'), undefined, aligned('right'), '⇥'],
  [msg('Justify'), undefined, aligned('justify'), '☰'],
  [msg('Decrease indent (Cmd/Ctrl [)'), 'Control+BracketLeft', (root, range) => indent(root, range, -1), '⇠'],
  [msg('Increase indent (Cmd/Ctrl ])'), 'Control+BracketRight', (root, range) => indent(root, range, 1), '⇢'],
];

const TABLE_TOOLS: [string, TableChange][] = [
  [msg('Add row'), 'addRow'],
  [msg('Add column'), 'addColumn'],
  [msg('Delete row'), 'deleteRow'],
  [msg('Delete column'), 'deleteColumn'],
  [msg('Delete table'), 'deleteTable'],
];

const MIXED = 'mixed';

function ToolButton(props: { label: string; keys?: string; text?: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={t(props.label)}
      title={t(props.label)}
      aria-keyshortcuts={props.keys}
      disabled={props.disabled}
      // Keeps the selection in the body while the button is pressed.
      onMouseDown={(e) => e.preventDefault()}
      onClick={props.onClick}
    >
      {props.text ?? t(props.label).charAt(0)}
    </button>
  );
}

export function FormatTools(props: {
  disabled?: boolean;
  view: SelectionView;
  /** Applies a change at the body's last selection (recorded for undo). */
  change: (change: BodyChange) => void;
  /** Runs one of the web view's own editing commands (bold, lists) at the selection. */
  command: (name: string) => void;
  commands: readonly [string, string, string | undefined][];
  onUndo: () => void;
  onRedo: () => void;
}) {
  const { disabled, view, change } = props;
  const [highlight, setHighlight] = useState('#ffff00');
  const [linking, setLinking] = useState<Linking | null>(null);
  const tool = ([label, keys, run, face]: Tool) => (
    <ToolButton key={label} label={label} keys={keys} text={face} disabled={disabled} onClick={() => change(run)} />
  );
  const applyLink = () => {
    if (!linking || !linkAddressValid(linking.address)) {
      setLinking({ address: linking?.address ?? '', refused: true });
      return;
    }
    const address = linking.address;
    setLinking(null);
    change((root, range) => void insertLink(root, range, address));
  };
  return (
    <>
      <div className="toolbar format-tools" role="toolbar" aria-label={t('Text formatting')}>
        <ToolButton label={msg('Undo (Cmd/Ctrl Z)')} keys="Control+Z" text="↶" disabled={disabled} onClick={props.onUndo} />
        <ToolButton label={msg('Redo (Cmd/Ctrl Shift Z)')} keys="Control+Shift+Z" text="↷" disabled={disabled} onClick={props.onRedo} />
        {props.commands.map(([command, label, keys]) => (
          <ToolButton key={command} label={label} keys={keys} disabled={disabled} onClick={() => props.command(command)} />
        ))}
        {MARKS.map(tool)}
        <select
          aria-label={t('Font family')}
          disabled={disabled}
          value={view.family === null ? MIXED : view.family.replace(/^["']|["']$/g, '')}
          onChange={(e) => change((root, range) => applyStyle(root, range, 'font-family', e.target.value))}
        >
          {view.family === null && (
            <option value={MIXED} disabled>
              {t('Mixed')}
            </option>
          )}
          {FONT_FAMILIES.map((f) => (
            <option key={f} value={f}>
              {f ? t(f) : t('System default')}
            </option>
          ))}
        </select>
        <select
          aria-label={t('Font size')}
          disabled={disabled}
          value={view.size === null ? MIXED : view.size.replace(/pt$/, '')}
          onChange={(e) => change((root, range) => applyStyle(root, range, 'font-size', e.target.value ? `${e.target.value}pt` : ''))}
        >
          {view.size === null && (
            <option value={MIXED} disabled>
              {t('Mixed')}
            </option>
          )}
          <option value="">{t('System default')}</option>
          {FONT_SIZES.map((s) => (
            <option key={s} value={String(s)}>
              {s}
            </option>
          ))}
        </select>
        <ToolButton
          label={msg('Decrease font size')}
          text={t('A−')}
          disabled={disabled}
          onClick={() => change((root, range) => applyStyle(root, range, 'font-size', `${steppedSize(root, range, -1)}pt`))}
        />
        <ToolButton
          label={msg('Increase font size')}
          text={t('A+')}
          disabled={disabled}
          onClick={() => change((root, range) => applyStyle(root, range, 'font-size', `${steppedSize(root, range, 1)}pt`))}
        />
        <input
          type="color"
          aria-label={t('Font colour')}
          title={t('Font colour')}
          disabled={disabled}
          defaultValue="#000000"
          onChange={(e) => {
            const colour = e.target.value;
            change((root, range) => applyStyle(root, range, 'color', colour));
          }}
        />
        <ToolButton
          label={msg('Highlight')}
          disabled={disabled}
          onClick={() => change((root, range) => applyStyle(root, range, 'background-color', highlight))}
        />
        <input
          type="color"
          aria-label={t('Highlight colour')}
          title={t('Highlight colour')}
          disabled={disabled}
          value={highlight}
          onChange={(e) => {
            const colour = e.target.value;
            setHighlight(colour);
            change((root, range) => applyStyle(root, range, 'background-color', colour));
          }}
        />
        {BLOCK_TOOLS.map(tool)}
        <ToolButton label={msg('Insert a link')} text="🔗" disabled={disabled} onClick={() => setLinking({ address: '', refused: false })} />
        {view.inLink && <ToolButton label={msg('Remove link')} disabled={disabled} onClick={() => change(removeLink)} />}
        <ToolButton label={msg('Insert table')} text="▦" disabled={disabled} onClick={() => change((root, range) => void insertTable(root, range))} />
      </div>
      {linking && <LinkForm linking={linking} onChange={setLinking} onApply={applyLink} />}
      {view.inTable && (
        <div className="toolbar table-tools" role="toolbar" aria-label={t('Table editing')}>
          {TABLE_TOOLS.map(([label, what]) => (
            <ToolButton key={what} label={label} text={t(label)} disabled={disabled} onClick={() => change((root, range) => changeTable(root, range, what))} />
          ))}
        </div>
      )}
    </>
  );
}

type Linking = { address: string; refused: boolean };

/** The link's address, asked for under the tools; a refused address says what is wanted. */
function LinkForm(props: { linking: Linking; onChange: (next: Linking | null) => void; onApply: () => void }) {
  const { linking } = props;
  const setLinking = props.onChange;
  const applyLink = props.onApply;
  return (
    <div className="link-form" role="group" aria-label={t('Insert a link')}>
      <label>
        {t('Link address')}
        <input
          autoFocus
          value={linking.address}
          aria-invalid={linking.refused}
          aria-describedby={linking.refused ? 'link-refused' : undefined}
          onChange={(e) => setLinking({ address: e.target.value, refused: false })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              applyLink();
            } else if (e.key === 'Escape') setLinking(null);
          }}
        />
      </label>
      <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={applyLink}>
        {t('Apply link')}
      </button>
      <button type="button" onClick={() => setLinking(null)}>
        {t('Cancel')}
      </button>
      {linking.refused && (
        <p id="link-refused" role="alert">
          {t('Enter a full https://, http:// or mailto: address.')}
        </p>
      )}
    </div>
  );
}
