import { render, screen } from "@testing-library/react";
import { deferred, installBridge } from "../test-bridge";

// The cache lives for the module's life, so each case loads a fresh module.
async function freshVersion() {
  vi.resetModules();
  return import("./version");
}

describe("getAppVersion", () => {
  it("asks the shell once and keeps its answer", async () => {
    const bridge = installBridge(() => "2.0.0");
    const { getAppVersion } = await freshVersion();
    expect(await getAppVersion()).toBe("2.0.0");
    expect(await getAppVersion()).toBe("2.0.0");
    expect(bridge).toHaveBeenCalledTimes(1);
    expect(bridge).toHaveBeenCalledWith("plugin:app|version", {});
  });

  it("falls back to the built-in version and does not ask again after a failure", async () => {
    const bridge = installBridge(() => {
      throw "not allowed";
    });
    const { getAppVersion } = await freshVersion();
    expect(await getAppVersion()).toBe("1.0.4");
    expect(await getAppVersion()).toBe("1.0.4");
    expect(bridge).toHaveBeenCalledTimes(1);
  });

  it("lets calls before the first answer each ask, and keeps the first answer", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const replies = [first.promise, second.promise];
    const bridge = installBridge(() => replies.shift());
    const { getAppVersion } = await freshVersion();
    const a = getAppVersion();
    const b = getAppVersion();
    second.resolve("2.0.0");
    expect(await b).toBe("2.0.0");
    first.reject("late failure");
    expect(await a).toBe("2.0.0");
    expect(await getAppVersion()).toBe("2.0.0");
    expect(bridge).toHaveBeenCalledTimes(2);
  });
});

describe("useAppVersion", () => {
  it("shows the built-in version first, then the running one", async () => {
    const answer = deferred<string>();
    installBridge(() => answer.promise);
    const { useAppVersion } = await freshVersion();
    function Probe() {
      return <span>v{useAppVersion()}</span>;
    }
    render(<Probe />);
    expect(screen.getByText("v1.0.4")).toBeInTheDocument();
    answer.resolve("2.0.0");
    expect(await screen.findByText("v2.0.0")).toBeInTheDocument();
  });
});
