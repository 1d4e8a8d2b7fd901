// Wrappers of the native team-space commands (local skills, tools, trash,
// installed team items and the snapshot push to a connected service).
// Command errors pass through as the command's error text.
import { invoke } from "../bridge";

export interface TeamSpaceSkill { id: string; body: string; mtime: number; size: number }
export interface TeamSpaceTool { id: string; manifest: unknown; mtime: number; size: number }
export interface TeamSpaceListing { skills: TeamSpaceSkill[]; tools: TeamSpaceTool[] }
export interface TrashEntry { trash_id: string; kind: string; original_id: string; deleted_at: string }
export interface InstalledItem { team_id: number; kind: string; item_id: string; version: string; path: string }
export interface SnapshotPushResult { synced_items: number; synced_installed: number; status: number }

export const teamSpaceLocal = {
  listLocal: () => invoke<TeamSpaceListing>("team_space_list_local", {}),
  getSkill: (id: string) => invoke<TeamSpaceSkill>("team_space_get_local_skill", { id }),
  getTool: (id: string) => invoke<TeamSpaceTool>("team_space_get_local_tool", { id }),
  putSkill: async (args: { id: string; body: string; expected_mtime: number }) => {
    await invoke("team_space_put_local_skill", { args });
  },
  putTool: async (args: { id: string; manifest: unknown; expected_mtime: number }) => {
    await invoke("team_space_put_local_tool", { args });
  },
  deleteLocal: async (kind: string, id: string) => {
    await invoke("team_space_delete_local", { kind, id });
  },
  listTrash: () => invoke<TrashEntry[]>("team_space_list_trash", {}),
  restoreTrash: async (record: { kind: string; trash_id: string; restore_as_id?: string }) => {
    const args: Record<string, unknown> = { kind: record.kind, trash_id: record.trash_id };
    if (record.restore_as_id !== undefined) args.restore_as_id = record.restore_as_id;
    await invoke("team_space_restore_trash", { args });
  },
  installTeamBundle: async (record: { team_id: number; kind: string; item_id: string; version: string; bundle_b64: string; expected_sha256?: string }) => {
    await invoke("team_space_install_team_bundle", { args: record });
  },
  uninstallLocal: async (item: { team_id: number; kind: string; item_id: string; version: string }) => {
    await invoke("team_space_uninstall_local", { teamId: item.team_id, kind: item.kind, itemId: item.item_id, version: item.version });
  },
  listInstalled: (teamId: number) => invoke<InstalledItem[]>("team_space_list_installed", { teamId }),
  pushSnapshotToRemote: async (baseUrl: string) => {
    const desktopToken = await invoke<string>("team_space_desktop_token", {});
    return invoke<SnapshotPushResult>("team_space_push_snapshot_to_remote", { baseUrl, desktopToken });
  },
};
