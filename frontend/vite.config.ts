import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program embeds dist/ and serves it from its own scheme, so every file
// is referred to by an absolute path. The page loads one entry script and
// one style sheet; the views the first screen does not show come as chunks
// of their own that the entry imports when a view is first opened, so the
// first screen parses only what it draws. All styles stay in the one sheet:
// a view that arrives later never restyles what is already on screen.
export default defineConfig({
  plugins: [react()],
  base: "/",
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
