import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// findBy and waitFor give up only after this long, however busy the machine is.
configure({ asyncUtilTimeout: 15_000 });
