import { installBridge } from "../test-bridge";
import { errorText, invoke } from "./invoke";

describe("invoke", () => {
  it("passes the name and arguments to the bridge and resolves with the reply", async () => {
    const bridge = installBridge(() => ({ freedBytes: 3 }));
    await expect(invoke("clean_items", { categoryIds: ["user_temp"] })).resolves.toEqual({ freedBytes: 3 });
    expect(bridge).toHaveBeenCalledWith("clean_items", { categoryIds: ["user_temp"] });
  });

  it("sends an empty object for a command without arguments", async () => {
    const bridge = installBridge(() => []);
    await invoke("get_cleanable_items");
    expect(bridge).toHaveBeenCalledWith("get_cleanable_items", {});
  });

  it("rejects with the error text the shell sent", async () => {
    installBridge(() => {
      throw "Access denied.";
    });
    await expect(invoke("flush_dns")).rejects.toBe("Access denied.");
  });
});

describe("errorText", () => {
  it.each([
    ["an error object", new Error("boom"), "boom"],
    ["a command's text", "Invalid scan type: x", "Invalid scan type: x"],
    ["an empty text", "", ""],
    ["a number", 42, "42"],
    ["null", null, "null"],
  ])("of %s", (_, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
