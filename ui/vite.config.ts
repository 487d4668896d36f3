import { defineConfig } from "vitest/config";

export default defineConfig({
  build: {
    outDir: "../dist",
    emptyOutDir: true,
  },
  // `make dev`: the development build loads its page from here (QV_DEV_URL, http://localhost:5173).
  server: {
    host: "localhost",
    port: 5173,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    // The stylesheet's text, for the tests that check its rules on the page's elements.
    css: { include: [/styles\.css/] },
    // The build machines are shared and busy: a first render can take seconds there.
    testTimeout: 60_000,
  },
});
