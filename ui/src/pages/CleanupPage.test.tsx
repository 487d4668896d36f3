import { StrictMode } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler } from "../test-bridge";
import { CleanupPage, type CleanResult, type CleanupCategory } from "./CleanupPage";

const MB = 1_048_576;

function category(id: string, name: string, sizeBytes: number, itemCount: number): CleanupCategory {
  return { id, name, path: `C:\\${name}`, sizeBytes, itemCount };
}

const listed = [
  category("user_temp", "User Temp Files", 2 * MB, 5),
  category("local_temp", "Local App Temp", 1 * MB, 1),
  category("win_temp", "Windows Temp", 4 * MB, 3),
  category("chrome_cache", "Chrome Cache", 512, 2),
];

const cleanedList = listed.map((c) => ({ ...c, sizeBytes: 0, itemCount: 0 }));

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<CleanupPage />);
  return Object.assign(bridge, { unmount: view.unmount });
}

function rows() {
  return Array.from(document.querySelectorAll<HTMLElement>(".cleanup-list > label.cleanup-row"));
}

function row(name: string) {
  return rows().find((r) => r.querySelector(".cleanup-name")?.textContent === name)!;
}

function box(name: string) {
  return within(row(name)).getByRole("checkbox");
}

function ticked() {
  return rows()
    .filter((r) => within(r).getByRole("checkbox").matches(":checked"))
    .map((r) => r.querySelector(".cleanup-name")?.textContent);
}

const total = () => document.querySelector(".cleanup-total")?.textContent;
const cleanButton = () => screen.getByRole("button", { name: /Clean Selected|Cleaning\.\.\./ });
const resultLine = () => document.querySelector(".cleanup-result") as HTMLElement | null;
const errorBox = () => document.querySelector(".defender-error") as HTMLElement | null;

describe("CleanupPage listing", () => {
  it("shows the loading view until the list arrives", async () => {
    const reply = deferred<CleanupCategory[]>();
    page(() => reply.promise);
    expect(screen.getByText("Scanning for cleanable files...")).toHaveClass("page-subtitle");
    expect(screen.getByText("Scanning temp directories...")).toHaveClass("placeholder-text");
    expect(document.querySelector(".cleanup-page")).toBeNull();
    await act(async () => reply.resolve(listed));
    expect(screen.getByText("Remove temp files, caches, and free up disk space.")).toBeInTheDocument();
  });

  it("settles under strict mode's second mount", async () => {
    installBridge(() => listed);
    render(
      <StrictMode>
        <CleanupPage />
      </StrictMode>,
    );
    await screen.findByText("Clean Selected");
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp"]);
  });

  it("lists each category with its folder, size and count in the order received", async () => {
    page(() => listed);
    await screen.findByText("Clean Selected");
    expect(
      rows().map((r) =>
        [".cleanup-name", ".cleanup-path", ".cleanup-size", ".cleanup-count"].map(
          (s) => r.querySelector(s)?.textContent,
        ),
      ),
    ).toEqual([
      ["User Temp Files", "C:\\User Temp Files", "2.0 MB", "5 files"],
      ["Local App Temp", "C:\\Local App Temp", "1.0 MB", "1 files"],
      ["Windows Temp", "C:\\Windows Temp", "4.0 MB", "3 files"],
      ["Chrome Cache", "C:\\Chrome Cache", "512 B", "2 files"],
    ]);
  });

  it("ticks only the two temp folders and totals them", async () => {
    page(() => listed);
    await screen.findByText("Clean Selected");
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp"]);
    expect(total()).toBe("Selected: 3.0 MB");
    expect(cleanButton()).toBeEnabled();
  });

  it("adds and removes rows from the selection and the total", async () => {
    page(() => listed);
    await screen.findByText("Clean Selected");
    await userEvent.click(row("Windows Temp"));
    expect(total()).toBe("Selected: 7.0 MB");
    await userEvent.click(box("User Temp Files"));
    await userEvent.click(box("Local App Temp"));
    expect(ticked()).toEqual(["Windows Temp"]);
    expect(total()).toBe("Selected: 4.0 MB");
    await userEvent.click(box("Windows Temp"));
    expect(total()).toBe("Selected: 0 B");
    expect(cleanButton()).toBeDisabled();
  });

  it("ticks nothing when neither temp folder is listed", async () => {
    page(() => listed.slice(2));
    await screen.findByText("Clean Selected");
    expect(ticked()).toEqual([]);
    expect(total()).toBe("Selected: 0 B");
    expect(cleanButton()).toBeDisabled();
    await userEvent.click(row("Chrome Cache"));
    expect(cleanButton()).toBeEnabled();
  });

  it("shows an empty list with a disabled button when nothing is cleanable", async () => {
    page(() => []);
    await screen.findByText("Clean Selected");
    expect(rows()).toHaveLength(0);
    expect(total()).toBe("Selected: 0 B");
    expect(cleanButton()).toBeDisabled();
  });

  it("shows a failing first load in the error box above an empty list", async () => {
    page(() => {
      throw "The folder could not be listed.";
    });
    await screen.findByText("Clean Selected");
    expect(errorBox()?.querySelector("p")?.textContent).toBe("The folder could not be listed.");
    expect(errorBox()?.previousElementSibling).toHaveClass("page-header");
    expect(rows()).toHaveLength(0);
    expect(total()).toBe("Selected: 0 B");
    expect(cleanButton()).toBeDisabled();
  });

  it("keeps the list and ticks when a rescan fails, and clears the error on the next", async () => {
    const replies: Array<() => CleanupCategory[]> = [
      () => listed,
      () => {
        throw new Error("Rescan failed");
      },
      () => listed,
    ];
    page(() => replies.shift()!());
    await screen.findByText("Clean Selected");
    await userEvent.click(row("Chrome Cache"));
    await userEvent.click(screen.getByRole("button", { name: "Rescan" }));
    await screen.findByText("Rescan failed");
    expect(rows()).toHaveLength(4);
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp", "Chrome Cache"]);
    await userEvent.click(screen.getByRole("button", { name: "Rescan" }));
    await screen.findByText("Clean Selected");
    expect(errorBox()).toBeNull();
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp"]);
  });
});

describe("CleanupPage cleaning", () => {
  function cleaningPage(clean: (ids: unknown) => CleanResult | Promise<CleanResult>) {
    const lists = [listed, cleanedList];
    const calls: unknown[] = [];
    const bridge = page((command, args) => {
      if (command === "get_cleanable_items") return lists.length > 1 ? lists.shift() : lists[0];
      calls.push(args.categoryIds);
      return clean(args.categoryIds);
    });
    return { bridge, calls };
  }

  it.each([
    [0, "Freed 3.0 MB", null],
    [2, "Freed 3.0 MB", " (2 files could not be deleted)"],
  ])("with %d failures shows the result line above the refreshed list", async (failedCount, freed, note) => {
    const { calls } = cleaningPage(() => ({ freedBytes: 3 * MB, failedCount, errors: ["Could not delete: x", "y"] }));
    await screen.findByText("Clean Selected");
    await userEvent.click(row("Windows Temp"));
    await userEvent.click(cleanButton());
    await screen.findByText(freed);
    expect(calls).toEqual([["user_temp", "local_temp", "win_temp"]]);
    const line = resultLine()!;
    expect(line.querySelector(".cleanup-result-icon")?.textContent).toBe("\u2713");
    expect(line.querySelector(".text-muted")?.textContent ?? null).toBe(note);
    expect(line.textContent).not.toContain("Could not delete");
    expect(line.nextElementSibling).toHaveClass("cleanup-list");
    expect(rows().map((r) => r.querySelector(".cleanup-size")?.textContent)).toEqual(["0 B", "0 B", "0 B", "0 B"]);
    // Ticks are set afresh, whatever was ticked before.
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp"]);
  });

  it("sends the ids in the order they were ticked", async () => {
    const { calls } = cleaningPage(() => ({ freedBytes: 0, failedCount: 0, errors: [] }));
    await screen.findByText("Clean Selected");
    await userEvent.click(box("User Temp Files"));
    await userEvent.click(row("Chrome Cache"));
    await userEvent.click(box("User Temp Files"));
    await userEvent.click(cleanButton());
    await screen.findByText("Freed 0 B");
    expect(calls).toEqual([["local_temp", "chrome_cache", "user_temp"]]);
  });

  it("disables the boxes and the button while cleaning, and Rescan stays usable", async () => {
    const reply = deferred<CleanResult>();
    cleaningPage(() => reply.promise);
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanButton());
    expect(cleanButton()).toHaveTextContent("Cleaning...");
    expect(cleanButton()).toBeDisabled();
    for (const r of rows()) expect(within(r).getByRole("checkbox")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Rescan" })).toBeEnabled();
    await act(async () => reply.resolve({ freedBytes: 1024, failedCount: 0, errors: [] }));
    await screen.findByText("Freed 1.0 KB");
    expect(cleanButton()).toHaveTextContent("Clean Selected");
    expect(within(rows()[0]).getByRole("checkbox")).toBeEnabled();
  });

  it("shows the loading view while the list after a cleaning is read", async () => {
    const second = deferred<CleanupCategory[]>();
    const lists: Array<CleanupCategory[] | Promise<CleanupCategory[]>> = [listed, second.promise];
    page((command) =>
      command === "get_cleanable_items" ? lists.shift() : { freedBytes: MB, failedCount: 0, errors: [] },
    );
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanButton());
    await screen.findByText("Scanning temp directories...");
    await act(async () => second.resolve(cleanedList));
    expect(screen.getByText("Freed 1.0 MB")).toBeInTheDocument();
  });

  it("shows a failed cleaning in the error box and keeps list and ticks", async () => {
    const { bridge } = cleaningPage(() => {
      throw "Argument categoryIds of command clean_items is invalid.";
    });
    await screen.findByText("Clean Selected");
    await userEvent.click(row("Chrome Cache"));
    await userEvent.click(cleanButton());
    await screen.findByText("Argument categoryIds of command clean_items is invalid.");
    expect(resultLine()).toBeNull();
    expect(rows().map((r) => r.querySelector(".cleanup-size")?.textContent)).toEqual([
      "2.0 MB",
      "1.0 MB",
      "4.0 MB",
      "512 B",
    ]);
    expect(ticked()).toEqual(["User Temp Files", "Local App Temp", "Chrome Cache"]);
    expect(bridge.mock.calls.filter(([c]) => c === "get_cleanable_items")).toHaveLength(1);
    expect(cleanButton()).toBeEnabled();
  });

  it("removes the result line on Rescan but keeps it until then", async () => {
    cleaningPage(() => ({ freedBytes: MB, failedCount: 0, errors: [] }));
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanButton());
    await screen.findByText("Freed 1.0 MB");
    await userEvent.click(row("Windows Temp"));
    expect(resultLine()).not.toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Rescan" }));
    await screen.findByText("Clean Selected");
    expect(resultLine()).toBeNull();
  });

  it("a Rescan during a cleaning does not hide the cleaning's result, and a late answer of it is dropped", async () => {
    const rescan = deferred<CleanupCategory[]>();
    const clean = deferred<CleanResult>();
    const lists: Array<CleanupCategory[] | Promise<CleanupCategory[]>> = [listed, rescan.promise, cleanedList];
    page((command) => (command === "get_cleanable_items" ? lists.shift() : clean.promise));
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanButton());
    await userEvent.click(screen.getByRole("button", { name: "Rescan" }));
    expect(screen.getByText("Scanning temp directories...")).toBeInTheDocument();
    await act(async () => clean.resolve({ freedBytes: 3 * MB, failedCount: 0, errors: [] }));
    await screen.findByText("Freed 3.0 MB");
    // The rescan began before the cleaning ended; its sizes are older.
    await act(async () => rescan.resolve(listed));
    expect(screen.getByText("Freed 3.0 MB")).toBeInTheDocument();
    expect(rows()[0].querySelector(".cleanup-size")).toHaveTextContent("0 B");
  });

  it("starts no listing when the page was left before the cleaning answered", async () => {
    const clean = deferred<CleanResult>();
    const bridge = page((command) => (command === "get_cleanable_items" ? listed : clean.promise));
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanButton());
    bridge.unmount();
    await act(async () => clean.resolve({ freedBytes: MB, failedCount: 0, errors: [] }));
    expect(bridge.mock.calls.map(([c]) => c)).toEqual(["get_cleanable_items", "clean_items"]);
  });
});
