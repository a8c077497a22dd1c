// The name an account is shown with: its own name, else its address. The Local Folders account keeps the
// name it was created with ("Local Folders") unless the user renamed it; that default is shown in the
// interface language.
import type { AccountKind } from '../bindings';
import { t } from '../i18n';
import { behaviourOf } from './behaviour';

const LOCAL_FOLDERS = 'Local Folders';

export function accountName(a: { kind: AccountKind; display_name: string; email: string }): string {
  if (behaviourOf(a).built_in && (a.display_name === LOCAL_FOLDERS || !a.display_name)) return t(LOCAL_FOLDERS);
  return a.display_name || a.email;
}
