// The program's icons: one place that names which drawing stands for which folder, action and state,
// so a surface asks for "reply" or a folder role and never picks a drawing itself.
import {
  Archive,
  ArrowDown,
  ArrowUp,
  ArrowDownUp,
  Bot,
  CalendarDays,
  Command,
  Copy,
  Download,
  Ellipsis,
  FileText,
  Flag,
  Folder,
  FolderInput,
  FolderPlus,
  Forward,
  HardDrive,
  Inbox,
  Mail,
  MailOpen,
  Paperclip,
  RefreshCw,
  Reply,
  ReplyAll,
  Send,
  Settings,
  ShieldAlert,
  Sparkles,
  SquareCheck,
  SquarePen,
  Star,
  Trash2,
  Upload,
  UserCog,
  UserPlus,
  Users,
  X,
  type LucideIcon,
} from 'lucide-react';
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
