import { defineConfig } from "vitest/config";

export default defineConfig({
  build: {
    outDir: "../dist",
    emptyOutDir: true,
  },
  // A development build may load the page from here instead (QV_DEV_URL=http://localhost:5173).
  server: {
    host: "localhost",
    port: 5173,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    // Generous limits: the suite shares a busy machine; a test waits for its condition.
    testTimeout: 60_000,
  },
});
