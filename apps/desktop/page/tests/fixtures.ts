// Records shared by the page's unit tests.

import type { TvCapabilities } from "../src/api";

/** A TV that accepts no remote command, as before the first connection. */
export function noCapabilities(): TvCapabilities {
  return {
    volume: false,
    mute: false,
    standby: false,
    input: false,
    launch: false,
    key: false,
    pointer: false,
    text: false,
  };
}
