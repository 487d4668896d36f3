import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { App } from "../App";
import { installBridge } from "../test-bridge";
import { resetStartupCheckForTests } from "../update/useUpdateStatus";
import { PageHeader } from "./PageHeader";
import { FaultBoundary } from "./FaultBoundary";
import { ErrorBox, LoadingView } from "./PageStates";
import { PageSwitch } from "./PageSwitch";

// No update is offered; any other command but the Cleanup list fails as an unknown one does.
function shell(version: () => unknown = () => "1.0.4") {
  return installBridge((command) => {
    if (command === "plugin:app|version") return version();
    if (command === "plugin:updater|check") return null;
    if (command === "get_cleanable_items") return [];
    throw `Command ${command} not found`;
  });
}

function renderApp(version?: () => unknown) {
  const bridge = shell(version);
  const view = render(<App />);
  return { bridge, view };
}

// The start-up calls (the running version, the update check, the Dashboard's summary) answer
// after the first render; a test waits for their last change, or it lands after the test.
async function startedUp() {
  await screen.findByText(/^Quorvanel is up to date on version /);
  await dashboardLoaded();
}

async function dashboardLoaded() {
  await waitFor(() => expect(document.querySelector(".score-text .text-muted")).not.toHaveTextContent("Analyzing..."));
}

beforeEach(() => {
  window.localStorage.clear();
  resetStartupCheckForTests();
});

function navButtons() {
  const nav = document.querySelector("nav.sidebar-nav") as HTMLElement;
  return within(nav).getAllByRole("button");
}

function pageTitle() {
  return document.querySelector("h1.page-title")?.textContent;
}

describe("sidebar", () => {
  it("lists the seven pages in order with their icons, the Dashboard marked", async () => {
    renderApp();
    expect(
      navButtons().map((b) => [
        b.querySelector(".nav-icon")?.textContent,
        b.querySelector(".nav-label")?.textContent,
      ]),
    ).toEqual([
      ["\u229E", "Dashboard"],
      ["\u26E8", "Defender"],
      ["\u229F", "Disk Scan"],
      ["\u2298", "Cleanup"],
      ["\u23FB", "Startup"],
      ["\u2665", "Disk Health"],
      ["\u21C4", "Network"],
    ]);
    expect(document.querySelectorAll(".nav-active")).toHaveLength(1);
    expect(navButtons()[0]).toHaveClass("nav-item", "nav-active");
    expect(pageTitle()).toBe("Dashboard");
    await startedUp();
  });

  it("shows the brand with the logo", async () => {
    renderApp();
    const brand = document.querySelector("button.sidebar-brand") as HTMLElement;
    expect(within(brand).getByAltText("Quorvanel")).toHaveClass("sidebar-logo");
    expect(brand.querySelector(".sidebar-title")).toHaveTextContent("Quorvanel");
    await startedUp();
  });

  it.each([
    ["the running version", () => "2.1.0", "Version 2.1.0"],
    [
      "the built-in version when the shell cannot tell",
      () => {
        throw "not allowed";
      },
      "Version 1.0.4",
    ],
  ])("reads %s", async (_, version, text) => {
    vi.resetModules();
    const { App: FreshApp } = await import("../App");
    shell(version);
    render(<FreshApp />);
    expect(await screen.findByText(text)).toHaveClass("sidebar-version");
    await startedUp();
  });
});

describe("navigation", () => {
  it.each([
    ["Defender", "Windows Defender"],
    ["Disk Scan", "Disk Scan"],
    ["Startup", "Startup Manager"],
    ["Disk Health", "Disk Health"],
    ["Network", "Network Diagnostics"],
  ])("the %s entry shows its page and marks itself", async (label, title) => {
    renderApp();
    const entry = screen.getByRole("button", { name: new RegExp(label) });
    await userEvent.click(entry);
    expect(pageTitle()).toBe(title);
    expect(entry).toHaveClass("nav-active");
    expect(document.querySelectorAll(".nav-active")).toHaveLength(1);
  });

  it("does not reload the page shown when its entry is chosen again, but does on coming back", async () => {
    const { bridge } = renderApp();
    const listings = () => bridge.mock.calls.filter(([c]) => c === "get_cleanable_items").length;
    const cleanup = screen.getByRole("button", { name: /Cleanup/ });
    await userEvent.click(cleanup);
    await screen.findByText("Clean Selected");
    await userEvent.click(cleanup);
    expect(listings()).toBe(1);
    await userEvent.click(screen.getByRole("button", { name: /Startup/ }));
    await userEvent.click(cleanup);
    await screen.findByText("Clean Selected");
    expect(listings()).toBe(2);
  });

  it("goes back to the Dashboard from the brand button", async () => {
    renderApp();
    await userEvent.click(screen.getByRole("button", { name: /Network/ }));
    await userEvent.click(document.querySelector("button.sidebar-brand") as HTMLElement);
    expect(pageTitle()).toBe("Dashboard");
    expect(navButtons()[0]).toHaveClass("nav-active");
  });

  it("keeps the frame around the page", async () => {
    renderApp();
    const layout = document.querySelector(".app-layout") as HTMLElement;
    expect(layout.querySelector(":scope > aside.sidebar")).not.toBeNull();
    expect(layout.querySelector(":scope > main.app-content header.page-header")).not.toBeNull();
    await startedUp();
  });

  it("shows the Dashboard for an unknown page id", async () => {
    shell();
    render(<PageSwitch page="settings" />);
    expect(pageTitle()).toBe("Dashboard");
    await dashboardLoaded();
  });
});

describe("a page that fails", () => {
  it("shows the fault in place of the page, keeps the sidebar working and shows the page again", async () => {
    // A listing of the wrong shape makes the Cleanup page fail while drawing.
    let listing: unknown = null;
    installBridge((command) => {
      if (command === "plugin:app|version") return "1.0.4";
      if (command === "plugin:updater|check") return null;
      if (command === "get_cleanable_items") return listing;
      throw `Command ${command} not found`;
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<App />);
    await startedUp();
    await userEvent.click(screen.getByRole("button", { name: /Cleanup/ }));
    const fault = await screen.findByRole("alert");
    expect(fault).toHaveTextContent(/^This page stopped with an error: .*null/);
    expect(logged.mock.calls.some(([first]) => first === "This page stopped with an error:")).toBe(true);
    expect(document.querySelector("aside.sidebar")).not.toBeNull();

    await userEvent.click(screen.getByRole("button", { name: /Network/ }));
    expect(pageTitle()).toBe("Network Diagnostics");
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: /Cleanup/ }));
    await screen.findByRole("alert");
    listing = [];
    await userEvent.click(screen.getByRole("button", { name: "Show it again" }));
    await screen.findByText("Clean Selected");
    expect(screen.queryByRole("alert")).toBeNull();
    logged.mockRestore();
  });
});

describe("a boundary shown any thrown value", () => {
  const bare = Object.create(null) as object;
  const failing = { toString: () => { throw new Error("no text"); } };
  it.each<[string, unknown, RegExp]>([
    ["an object without a prototype", bare, /\[object Object\]$/],
    ["an object whose text fails", failing, /\[object Object\]$/],
    ["a symbol", Symbol("odd"), /Symbol\(odd\)$/],
  ])("shows %s as text", (_, thrown, text) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    function Failing(): never {
      throw thrown;
    }
    render(
      <FaultBoundary what="The window">
        <FaultBoundary what="This page">
          <Failing />
        </FaultBoundary>
      </FaultBoundary>,
    );
    const fault = screen.getByRole("alert").querySelector("p");
    expect(fault).toHaveTextContent(/^This page stopped with an error: /);
    expect(fault).toHaveTextContent(text);
    logged.mockRestore();
  });
});

describe("page pattern", () => {
  it("PageHeader leaves out an empty subtitle and a missing action", () => {
    render(<PageHeader title="Disk Scan" subtitle="" />);
    const header = document.querySelector("header.page-header") as HTMLElement;
    expect(header.querySelector(".page-subtitle")).toBeNull();
    expect(header.querySelector(".page-action")).toBeNull();
  });

  it("PageHeader puts the subtitle under the title and the action after them", () => {
    render(<PageHeader title="Cleanup" subtitle="Sub" action={<button className="btn-primary">Rescan</button>} />);
    const header = document.querySelector("header.page-header") as HTMLElement;
    expect(header.children).toHaveLength(2);
    expect(header.children[0].querySelector("h1.page-title")).toHaveTextContent("Cleanup");
    expect(header.children[0].querySelector("p.page-subtitle")).toHaveTextContent("Sub");
    expect(header.children[1]).toHaveClass("page-action");
    expect(within(header.children[1] as HTMLElement).getByRole("button")).toHaveTextContent("Rescan");
  });

  it("the loading view holds the header and the placeholder card only", () => {
    const { container } = render(<LoadingView title="T" subtitle="Loading..." waitingText="Waiting..." />);
    const view = container.firstElementChild as HTMLElement;
    expect(view.tagName).toBe("DIV");
    expect(view.children).toHaveLength(2);
    expect(view.querySelector(".page-subtitle")).toHaveTextContent("Loading...");
    expect(view.children[1]).toHaveClass("placeholder-card");
    expect(view.querySelector("p.placeholder-text")).toHaveTextContent("Waiting...");
  });

  it("the error box shows the text unchanged with 16 px below", () => {
    const text = "  Cannot read: C:\\Temp\u00A0<x> ";
    const { container } = render(<ErrorBox text={text} />);
    const box = container.firstElementChild as HTMLElement;
    expect(box).toHaveClass("defender-error");
    expect(box.style.marginBottom).toBe("16px");
    expect(box.querySelector("p")?.textContent).toBe(text);
  });
});
