// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Folder } from '../bindings';
import { flattenFolderNodes, folderNodesOf } from './folder_nodes';

const folder = (id: string, parent_id: string | null) => ({ id, parent_id }) as unknown as Folder;

describe('folder nodes', () => {
  it('flattens parents before children, keeping sibling order', () => {
    const flat = [folder('1', null), folder('2', '1'), folder('4', '2'), folder('3', '1'), folder('5', null)];
    expect(flattenFolderNodes(folderNodesOf(flat)).map((f) => f.id)).toEqual(['1', '2', '4', '3', '5']);
  });

  it('leaves out a folder whose parent is missing, with its descendants', () => {
    const flat = [folder('1', null), folder('7', '9'), folder('8', '7')];
    expect(flattenFolderNodes(folderNodesOf(flat)).map((f) => f.id)).toEqual(['1']);
  });
});
