// A command whose feature this build does not have yet answers with the code "Unsupported". Nothing the
// user does changes that, so surfaces that read such a command while loading show their empty state
// instead of an error banner; a command the user started still reports it.
import { CommandError } from '../bridge';

export function isNotBuilt(error: unknown): boolean {
  return error instanceof CommandError && error.code === 'Unsupported';
}

/** `report` for the reads a surface makes by itself: failures of features not built are left out. */
export function unlessNotBuilt(report: (e: unknown) => void): (e: unknown) => void {
  return (e) => {
    if (!isNotBuilt(e)) report(e);
  };
}
