import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// findBy and waitFor give a busy machine ten seconds before a condition counts as unmet.
configure({ asyncUtilTimeout: 10_000 });
