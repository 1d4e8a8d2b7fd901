// Bundles one of the front end's TypeScript modules together with what it
// imports into a single ES module under a fresh temporary folder, and
// imports it into Node. For the pure state functions.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { rolldown } from "rolldown";

const frontendDir = fileURLToPath(new URL("../../", import.meta.url));

export async function bundleModule(relativeToFrontend) {
  const dir = await mkdtemp(join(tmpdir(), "orvane-frontend-bundle-"));
  try {
    const bundle = await rolldown({ input: join(frontendDir, relativeToFrontend), platform: "neutral", logLevel: "silent" });
    const file = join(dir, "module.mjs");
    await bundle.write({ file, format: "esm" });
    await bundle.close();
    return await import(pathToFileURL(file).href);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
