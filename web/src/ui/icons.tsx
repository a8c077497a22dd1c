// The program's icons: one place that names which drawing stands for which folder, action and state,
// so a surface asks for "reply" or a folder role and never picks a drawing itself.
import Archive from 'lucide-react/icons/archive';
import ArrowDown from 'lucide-react/icons/arrow-down';
import ArrowUp from 'lucide-react/icons/arrow-up';
import ArrowDownUp from 'lucide-react/icons/arrow-down-up';
import Bot from 'lucide-react/icons/bot';
import CalendarDays from 'lucide-react/icons/calendar-days';
import Command from 'lucide-react/icons/command';
import Copy from 'lucide-react/icons/copy';
import Download from 'lucide-react/icons/download';
import Ellipsis from 'lucide-react/icons/ellipsis';
import FileText from 'lucide-react/icons/file-text';
import Flag from 'lucide-react/icons/flag';
import Folder from 'lucide-react/icons/folder';
import FolderInput from 'lucide-react/icons/folder-input';
import FolderPlus from 'lucide-react/icons/folder-plus';
import Forward from 'lucide-react/icons/forward';
import HardDrive from 'lucide-react/icons/hard-drive';
import Inbox from 'lucide-react/icons/inbox';
import Mail from 'lucide-react/icons/mail';
import MailOpen from 'lucide-react/icons/mail-open';
import Paperclip from 'lucide-react/icons/paperclip';
import RefreshCw from 'lucide-react/icons/refresh-cw';
import Reply from 'lucide-react/icons/reply';
import ReplyAll from 'lucide-react/icons/reply-all';
import Send from 'lucide-react/icons/send';
import Settings from 'lucide-react/icons/settings';
import ShieldAlert from 'lucide-react/icons/shield-exclamation-point';
import Sparkles from 'lucide-react/icons/sparkles';
import SquareCheck from 'lucide-react/icons/square-check';
import SquarePen from 'lucide-react/icons/square-pen';
import Star from 'lucide-react/icons/star';
import Trash2 from 'lucide-react/icons/trash';
import Upload from 'lucide-react/icons/upload';
import UserCog from 'lucide-react/icons/user-cog';
import UserPlus from 'lucide-react/icons/user-plus';
import Users from 'lucide-react/icons/users';
import X from 'lucide-react/icons/x';
import type { LucideIcon } from 'lucide-react';
import type { FolderRole } from '../bindings';

export const ICONS = {
  mail: Mail,
  calendar: CalendarDays,
  people: Users,
  tasks: SquareCheck,
  accounts: UserCog,
  settings: Settings,
  newMessage: SquarePen,
  reply: Reply,
  replyAll: ReplyAll,
  forward: Forward,
  delete: Trash2,
  archive: Archive,
  move: FolderInput,
  copy: Copy,
  markRead: MailOpen,
  markUnread: Mail,
  flag: Flag,
  notSpam: Inbox,
  sync: RefreshCw,
  importMail: Download,
  exportMail: Upload,
  saveToDrive: HardDrive,
  newFolder: FolderPlus,
  commands: Command,
  assistant: Sparkles,
  ai: Bot,
  addAccount: UserPlus,
  more: Ellipsis,
  close: X,
  sort: ArrowDownUp,
  attachment: Paperclip,
  replied: Reply,
  forwarded: Forward,
  flagged: Flag,
  stored: HardDrive,
  product: Send,
  moveUp: ArrowUp,
  moveDown: ArrowDown,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;

const FOLDER_ICONS: Record<FolderRole, LucideIcon> = {
  inbox: Inbox,
  drafts: FileText,
  sent: Send,
  junk: ShieldAlert,
  trash: Trash2,
  archive: Archive,
  outbox: Upload,
  all: Mail,
  flagged: Flag,
  important: Star,
};

/** A decorative icon: the control beside it carries the name, so the drawing is hidden from screen readers. */
export function Icon(props: { name: IconName; className?: string }) {
  const Drawing = ICONS[props.name];
  return <Drawing className={props.className ? `icon ${props.className}` : 'icon'} aria-hidden="true" focusable="false" />;
}

/** The icon of a folder by its role; a folder without one (the user's own) is a plain folder. */
export function FolderIcon(props: { role: FolderRole | null | undefined }) {
  const Drawing = (props.role && FOLDER_ICONS[props.role]) || Folder;
  return <Drawing className="icon" aria-hidden="true" focusable="false" />;
}
