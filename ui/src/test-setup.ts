import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// findBy… and waitFor wait for their condition; on a busy machine that can take seconds.
configure({ asyncUtilTimeout: 30_000 });
