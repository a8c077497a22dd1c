// What a surface shows when it has nothing to show: an icon, a title and one line of explanation.
import { Icon, type IconName } from './icons';

export function EmptyState(props: { icon: IconName; title: string; text?: string; children?: React.ReactNode }) {
  return (
    <div className="empty-state">
      <Icon name={props.icon} />
      <h2>{props.title}</h2>
      {props.text && <p>{props.text}</p>}
      {props.children}
    </div>
  );
}
