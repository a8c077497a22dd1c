// The main window's first-time introduction to the local writing help, with the AI setting's choice
// controls. It is offered while the user has not chosen yet and has an account beyond Local Folders.
import { useState } from 'react';
import { t } from '../i18n';
import { AiChoiceControls, type AiChoiceMade } from '../settings/AiSettings';
import { ModalFrame } from './common';
import { behaviourOf } from '../accounts/behaviour';
import type { AccountKind } from '../bindings';

/** Whether the window offers the introduction: no choice made yet and some account syncs with a server. */
export function introductionWanted(choice: string | null, accounts: readonly { kind: AccountKind }[]): boolean {
  return choice === 'undecided' && accounts.some((a) => behaviourOf(a).syncs_with_server);
}

/**
 * The introduction. Closing it chooses nothing (the choice stays open in the AI settings); while a
 * choice is being sent it cannot be closed, so its outcome or failure is always seen.
 */
export function AiIntroduction(props: { onClose: () => void; onChosen: (choice: AiChoiceMade) => void }) {
  const [busy, setBusy] = useState(false);
  const close = () => {
    if (!busy) props.onClose();
  };
  return (
    <ModalFrame labelledBy="ai-intro-title" onEscape={close}>
      <h2 id="ai-intro-title">{t('Slimme schrijfhulp, volledig op je eigen computer')}</h2>
      <p>{t('Quillpost kan je helpen met e-mails opstellen en herschrijven, en taken, afspraken en notities voorstellen.')}</p>
      <p>{t('De AI draait volledig op deze computer. Je e-mails, agenda en notities worden nooit naar een server of AI-bedrijf gestuurd.')}</p>
      <p>{t('Hiervoor wordt eenmalig een AI-model gedownload. Quillpost kiest automatisch het model dat bij deze computer past.')}</p>
      <p>{t('Voor betere antwoorden kan de assistent later lokaal eerdere e-mails analyseren. Die analyse kun je altijd wissen.')}</p>
      <AiChoiceControls onBusy={setBusy} onChosen={props.onChosen} />
      <div className="dialog-buttons">
        <button type="button" disabled={busy} onClick={close}>
          {t('Sluiten')}
        </button>
      </div>
    </ModalFrame>
  );
}
