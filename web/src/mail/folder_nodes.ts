import type { Folder, FolderNode } from '../bindings';

// "folders.tree" answers nested nodes; the mail surface keeps one flat list in tree order
// (a parent before its children, siblings in the order the back end gave them).
export function flattenFolderNodes(nodes: readonly FolderNode[], out: Folder[] = []): Folder[] {
  for (const node of nodes) {
    out.push(node.folder);
    flattenFolderNodes(node.children, out);
  }
  return out;
}

// The nested form of a flat list, as the back end builds it: a folder whose parent is not in the
// list is left out together with its descendants.
export function folderNodesOf(folders: readonly Folder[]): FolderNode[] {
  const children = new Map<string | null, Folder[]>();
  for (const f of folders) {
    const key = f.parent_id ?? null;
    const list = children.get(key) ?? [];
    list.push(f);
    children.set(key, list);
  }
  const build = (parent: string | null): FolderNode[] => (children.get(parent) ?? []).map((folder) => ({ folder, children: build(folder.id) }));
  return build(null);
}
