// The name an account is shown with: its own name, else its address. The Local Folders account keeps the
// name it was created with ("Local Folders") unless the user renamed it; that default is shown in the
// interface language.
import { t } from '../i18n';

const LOCAL_FOLDERS = 'Local Folders';

export function accountName(a: { behaviour: { built_in: boolean }; display_name: string; email: string }): string {
  if (a.behaviour.built_in && (a.display_name === LOCAL_FOLDERS || !a.display_name)) return t(LOCAL_FOLDERS);
  return a.display_name || a.email;
}
