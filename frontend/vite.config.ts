import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program embeds dist/ and serves it from its own scheme, so the build
// must be exactly one page, one script bundle and one style sheet, referred
// to by absolute paths.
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
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
