import { StrictMode } from "react";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler, type Deferred } from "../test-bridge";
import { StartupPage, type StartupItem } from "./StartupPage";

const USER_RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const MACHINE_RUN = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const FOLDER = "C:\\Users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";

function registry(name: string, location: string, enabled: boolean): StartupItem {
  return { name, command: `C:\\Programs\\${name}.exe --background`, location, enabled, source: "registry" };
}

const listed: StartupItem[] = [
  registry("Alpha", USER_RUN, true),
  registry("Beta", MACHINE_RUN, false),
  { name: "notes.lnk", command: `${FOLDER}\\notes.lnk`, location: FOLDER, enabled: true, source: "folder" },
];

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<StartupPage />);
  return Object.assign(bridge, { unmount: view.unmount });
}

function rows() {
  return Array.from(document.querySelectorAll<HTMLElement>(".startup-list > .startup-row"));
}

function rowView(r: HTMLElement) {
  const toggle = r.querySelector<HTMLButtonElement>("button.startup-toggle")!;
  return {
    name: r.querySelector(".startup-name")?.textContent,
    command: r.querySelector(".startup-command")?.textContent,
    commandTip: r.querySelector(".startup-command")?.getAttribute("title"),
    badge: r.querySelector(".startup-col-source .startup-source-badge")?.textContent,
    on: toggle.classList.contains("toggle-on"),
    off: toggle.classList.contains("toggle-off"),
    tip: toggle.title,
    knob: toggle.querySelector(".toggle-knob") !== null,
    disabled: toggle.disabled,
  };
}

function toggleOf(index: number) {
  return rows()[index].querySelector<HTMLButtonElement>("button.startup-toggle")!;
}

const subtitle = () => document.querySelector(".page-subtitle")?.textContent;
const errorBox = () => document.querySelector(".defender-error")?.textContent ?? null;
const refresh = () => screen.getByRole("button", { name: "Refresh" });

// Replies to each toggle call with a promise the test settles.
function togglesByHand(list: () => StartupItem[] = () => listed) {
  const pending: Deferred<null>[] = [];
  const bridge = page((command) => {
    if (command === "get_startup_items") return list();
    const reply = deferred<null>();
    pending.push(reply);
    return reply.promise;
  });
  return { bridge, pending };
}

describe("StartupPage listing", () => {
  it("shows the loading view until the list arrives", async () => {
    const reply = deferred<StartupItem[]>();
    page(() => reply.promise);
    expect(screen.getByText("Startup Manager")).toHaveClass("page-title");
    expect(screen.getByText("Loading startup items...")).toHaveClass("page-subtitle");
    expect(screen.getByText("Reading registry entries...")).toHaveClass("placeholder-text");
    expect(document.querySelector(".startup-page")).toBeNull();
    await act(async () => reply.resolve(listed));
    expect(subtitle()).toBe("2 of 3 programs enabled at boot.");
  });

  it("settles under strict mode's second mount", async () => {
    installBridge(() => listed);
    render(
      <StrictMode>
        <StartupPage />
      </StrictMode>,
    );
    await screen.findByText("Refresh");
    expect(rows()).toHaveLength(3);
  });

  it("shows each item's switch, name, command and badge in the order received", async () => {
    page(() => listed);
    await screen.findByText("Refresh");
    const header = document.querySelector(".startup-list > .startup-header-row")!;
    expect(
      Array.from(header.querySelectorAll("span")).map((s) => [s.className, s.textContent]),
    ).toEqual([
      ["startup-col-status", "Status"],
      ["startup-col-name", "Program"],
      ["startup-col-source", "Source"],
    ]);
    expect(rows().map(rowView)).toEqual([
      {
        name: "Alpha",
        command: "C:\\Programs\\Alpha.exe --background",
        commandTip: "C:\\Programs\\Alpha.exe --background",
        badge: "User",
        on: true,
        off: false,
        tip: "Disable",
        knob: true,
        disabled: false,
      },
      {
        name: "Beta",
        command: "C:\\Programs\\Beta.exe --background",
        commandTip: "C:\\Programs\\Beta.exe --background",
        badge: "System",
        on: false,
        off: true,
        tip: "Enable",
        knob: true,
        disabled: false,
      },
      {
        name: "notes.lnk",
        command: `${FOLDER}\\notes.lnk`,
        commandTip: `${FOLDER}\\notes.lnk`,
        badge: "Startup Folder",
        on: true,
        off: false,
        tip: "Disable",
        knob: true,
        disabled: false,
      },
    ]);
    expect(document.querySelector(".startup-empty")).toBeNull();
  });

  it.each([
    ["a folder entry whose location looks like a hive", { source: "folder", location: USER_RUN }, "Startup Folder"],
    ["a registry entry of the user", { source: "registry", location: USER_RUN }, "User"],
    ["a registry entry of the machine", { source: "registry", location: MACHINE_RUN }, "System"],
    ["lower-case hkcu", { source: "registry", location: "hkcu\\Software" }, "System"],
  ] as const)("badges %s", async (_what, fields, badge) => {
    page(() => [{ ...listed[0], ...fields }]);
    await screen.findByText("Refresh");
    expect(rowView(rows()[0]).badge).toBe(badge);
  });

  it("shows the empty line after the header and lists again on Refresh", async () => {
    const bridge = page(() => []);
    await screen.findByText("Refresh");
    expect(subtitle()).toBe("0 of 0 programs enabled at boot.");
    const empty = document.querySelector(".startup-list > .startup-header-row + .startup-empty");
    expect(empty?.textContent).toBe("No startup items found.");
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    expect(bridge.mock.calls.map((c) => c[0])).toEqual(["get_startup_items", "get_startup_items"]);
  });

  it("keeps the held list above a failed listing's error until the next listing", async () => {
    let fail = false;
    page(() => {
      if (fail) throw "Registry unavailable";
      return listed;
    });
    await screen.findByText("Refresh");
    fail = true;
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    expect(errorBox()).toBe("Registry unavailable");
    expect(rows()).toHaveLength(3);
    fail = false;
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    expect(errorBox()).toBeNull();
  });

  it("shows a failed first listing with an empty list", async () => {
    page(() => {
      throw new Error("boom");
    });
    await screen.findByText("Refresh");
    expect(errorBox()).toBe("boom");
    expect(subtitle()).toBe("0 of 0 programs enabled at boot.");
    expect(screen.getByText("No startup items found.")).toBeInTheDocument();
  });
});

describe("StartupPage switching", () => {
  it("sends the item's name, location and opposite state, then flips only that row", async () => {
    const { bridge, pending } = togglesByHand();
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(1));
    expect(bridge).toHaveBeenLastCalledWith("toggle_startup_item", {
      name: "Beta",
      enabled: true,
      location: MACHINE_RUN,
    });
    expect(toggleOf(1)).toBeDisabled();
    expect(toggleOf(0)).toBeEnabled();
    await act(async () => pending[0].resolve(null));
    expect(rowView(rows()[1])).toMatchObject({ on: true, tip: "Disable", disabled: false });
    expect(rowView(rows()[0]).on).toBe(true);
    expect(subtitle()).toBe("3 of 3 programs enabled at boot.");
    expect(bridge.mock.calls.filter((c) => c[0] === "get_startup_items")).toHaveLength(1);

    await userEvent.click(toggleOf(0));
    expect(bridge).toHaveBeenLastCalledWith("toggle_startup_item", {
      name: "Alpha",
      enabled: false,
      location: USER_RUN,
    });
    await act(async () => pending[1].resolve(null));
    expect(rowView(rows()[0])).toMatchObject({ on: false, off: true, tip: "Enable" });
    expect(subtitle()).toBe("2 of 3 programs enabled at boot.");
  });

  it("leaves the row as it was and keeps a failed switch's error after a later success", async () => {
    const { pending } = togglesByHand();
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(2));
    await act(async () => pending[0].reject("Cannot toggle startup folder items from here."));
    expect(errorBox()).toBe("Cannot toggle startup folder items from here.");
    expect(rowView(rows()[2])).toMatchObject({ on: true, disabled: false });

    await userEvent.click(toggleOf(0));
    await act(async () => pending[1].resolve(null));
    expect(rowView(rows()[0]).on).toBe(false);
    expect(errorBox()).toBe("Cannot toggle startup folder items from here.");

    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    expect(errorBox()).toBeNull();
  });

  it("flips only the entry whose location matches and disables every entry of that name", async () => {
    const shared = [registry("Shared", USER_RUN, true), registry("Shared", MACHINE_RUN, true)];
    const { bridge, pending } = togglesByHand(() => shared);
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(1));
    expect(bridge).toHaveBeenLastCalledWith("toggle_startup_item", {
      name: "Shared",
      enabled: false,
      location: MACHINE_RUN,
    });
    expect([toggleOf(0).disabled, toggleOf(1).disabled]).toEqual([true, true]);
    await act(async () => pending[0].resolve(null));
    expect(rows().map((r) => rowView(r).on)).toEqual([true, false]);
    expect(rows().map((r) => rowView(r).badge)).toEqual(["User", "System"]);
  });

  it("holds one switching name: a second press frees the first row, the first answer frees all", async () => {
    const { pending } = togglesByHand();
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(0));
    await userEvent.click(toggleOf(1));
    expect([toggleOf(0).disabled, toggleOf(1).disabled]).toEqual([false, true]);
    await act(async () => pending[0].resolve(null));
    expect([toggleOf(0).disabled, toggleOf(1).disabled]).toEqual([false, false]);
    expect(rowView(rows()[0]).on).toBe(false);
    await act(async () => pending[1].resolve(null));
    expect(rowView(rows()[1]).on).toBe(true);
    expect(subtitle()).toBe("2 of 3 programs enabled at boot.");
  });

  it("shows the value sent when a switch is pressed again while its first call runs", async () => {
    const { bridge, pending } = togglesByHand();
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(0));
    // Pressing another switch frees the first one, which still shows its old state.
    await userEvent.click(toggleOf(1));
    await userEvent.click(toggleOf(0));
    const sent = bridge.mock.calls.filter(([c]) => c === "toggle_startup_item").map(([, a]) => a);
    expect(sent.map((a) => [a.name, a.enabled])).toEqual([["Alpha", false], ["Beta", true], ["Alpha", false]]);
    for (const reply of pending) await act(async () => reply.resolve(null));
    expect(rows().map((r) => rowView(r).on)).toEqual([false, true, true]);
    expect(subtitle()).toBe("2 of 3 programs enabled at boot.");
  });

  it("keeps the state a Refresh listed when a switch's answer comes after it", async () => {
    let current = listed;
    const { pending } = togglesByHand(() => current);
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(0));
    current = [{ ...listed[0], enabled: false }, ...listed.slice(1)];
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    expect(rowView(rows()[0]).on).toBe(false);
    await act(async () => pending[0].resolve(null));
    expect(rowView(rows()[0])).toMatchObject({ on: false, disabled: false });
    expect(subtitle()).toBe("1 of 3 programs enabled at boot.");
  });

  it("shows the value of the latest press when two calls for one row cross", async () => {
    let current = listed;
    const { bridge, pending } = togglesByHand(() => current);
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(0));
    // A Refresh lists the first value; another row's press frees the row for a second press.
    current = [{ ...listed[0], enabled: false }, ...listed.slice(1)];
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(1));
    await userEvent.click(toggleOf(0));
    const sent = bridge.mock.calls.filter(([c]) => c === "toggle_startup_item").map(([, a]) => a);
    expect(sent.map((a) => [a.name, a.enabled])).toEqual([["Alpha", false], ["Beta", true], ["Alpha", true]]);
    await act(async () => pending[2].resolve(null));
    await act(async () => pending[1].resolve(null));
    await act(async () => pending[0].resolve(null));
    expect(rowView(rows()[0])).toMatchObject({ on: true, disabled: false });
    expect(subtitle()).toBe("3 of 3 programs enabled at boot.");
  });

  // Alpha pressed three times (off, on, off), freed between presses by Beta's press and listed
  // again by a Refresh each time; its calls are the 1st, 3rd and 5th. The row shows the value of
  // the latest press that succeeded, and what was last listed (on) when none did.
  it.each<[string, Array<[number, "ok" | "fails"]>, boolean]>([
    ["all succeed, the last press first", [[2, "ok"], [1, "ok"], [0, "ok"]], false],
    ["the last fails after the first succeeded", [[0, "ok"], [2, "fails"], [1, "fails"]], false],
    ["the last fails before the first succeeds", [[2, "fails"], [0, "ok"], [1, "fails"]], false],
    ["the last fails, the second succeeds before the first", [[1, "ok"], [2, "fails"], [0, "ok"]], true],
    ["every press fails", [[1, "fails"], [0, "fails"], [2, "fails"]], true],
  ])("after three presses of one row, shows its latest success when %s", async (_, answers, on) => {
    let current = listed;
    const { bridge, pending } = togglesByHand(() => current);
    await screen.findByText("Refresh");
    for (const enabled of [true, false, true]) {
      current = [{ ...listed[0], enabled }, ...listed.slice(1)];
      await userEvent.click(refresh());
      await screen.findByText("Refresh");
      await userEvent.click(toggleOf(0));
      await userEvent.click(toggleOf(1));
    }
    const sent = bridge.mock.calls.filter(([c]) => c === "toggle_startup_item").map(([, a]) => a);
    expect(sent.filter((a) => a.name === "Alpha").map((a) => a.enabled)).toEqual([false, true, false]);
    current = listed;
    await userEvent.click(refresh());
    await screen.findByText("Refresh");
    for (const [press, outcome] of answers) {
      const reply = pending[press * 2];
      await act(async () => (outcome === "ok" ? reply.resolve(null) : reply.reject("Access is denied.")));
    }
    expect(rowView(rows()[0]).on).toBe(on);
  });

  it("drops a switch's answer once the page has been left", async () => {
    const { bridge, pending } = togglesByHand();
    await screen.findByText("Refresh");
    await userEvent.click(toggleOf(0));
    const errors = vi.spyOn(console, "error");
    // PageSwitch unmounts the page when another one is chosen.
    bridge.unmount();
    await act(async () => pending[0].resolve(null));
    expect(errors).not.toHaveBeenCalled();
    expect(document.querySelector(".startup-page")).toBeNull();
    errors.mockRestore();
  });
});
