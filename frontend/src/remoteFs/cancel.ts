// Cancel tokens and task ids of the remote file views. Both counters are
// page-wide, start at 1 and never repeat while the page lives, so a token
// id can never name an older request by mistake.
import { invoke } from "../bridge";

let nextTokenId = 1;
let nextTaskId = 1;

export interface CancelToken {
  id: number;
  // Asks the native side to cancel; does not wait for its answer. A failure
  // is left to the page's reporting of unhandled rejections.
  abort(): void;
}

export function newCancelToken(): CancelToken {
  const id = nextTokenId++;
  return {
    id,
    abort: () => {
      void invoke("remote_fs_cancel", { cancelTokenId: id });
    },
  };
}

export function newTaskId(): number {
  return nextTaskId++;
}
