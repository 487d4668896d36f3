import { StrictMode, useState } from "react";
import { act, render, screen } from "@testing-library/react";
import { deferred, type Deferred } from "../test-bridge";
import { useWhileShown, type WhileShown } from "./whileShown";

// A page in miniature: each load asks for one answer, which it shows if still wanted.
// `latest` says whether a load also has to be the latest run to settle the page.
function harness(latest: boolean) {
  const replies: Deferred<string>[] = [];
  const applied: string[] = [];
  let life: WhileShown | undefined;
  const lives = new Set<WhileShown>();
  function Probe() {
    const [text, setText] = useState("nothing");
    const page = useWhileShown(() => void load());
    life = page;
    lives.add(page);
    async function load() {
      const current = latest ? page.startRun() : page.shown;
      const reply = deferred<string>();
      replies.push(reply);
      const answer = await reply.promise;
      if (!current()) return;
      applied.push(answer);
      setText(answer);
    }
    return (
<button onClick={() => void load()}>{text}</button>
    );
  }
  return {
    Probe,
    replies,
    applied,
    life: () => life!,
    lives,
    answer: async (index: number, text: string) => {
      await act(async () => replies[index].resolve(text));
    },
  };
}

describe("useWhileShown", () => {
  it("loads once when shown and again each time the page is shown anew", async () => {
    const h = harness(false);
    const first = render(<h.Probe />);
    expect(h.replies).toHaveLength(1);
    expect(h.life().shown()).toBe(true);
    await h.answer(0, "first showing");
    expect(screen.getByRole("button")).toHaveTextContent("first showing");
    // Re-rendering is not a new showing.
    first.rerender(<h.Probe />);
    expect(h.replies).toHaveLength(1);
    first.unmount();

    render(<h.Probe />);
    expect(h.replies).toHaveLength(2);
    await h.answer(1, "second showing");
    expect(screen.getByRole("button")).toHaveTextContent("second showing");
  });

  it("keeps one object for the page's life", async () => {
    const h = harness(true);
    const view = render(<h.Probe />);
    await h.answer(0, "a");
    view.rerender(<h.Probe />);
    expect(h.lives.size).toBe(1);
  });

  it.each([
    { kind: "a shown check", latest: false },
    { kind: "a run's check", latest: true },
  ])("drops an answer arriving after the page was left ($kind)", async ({ latest }) => {
    const h = harness(latest);
    const view = render(<h.Probe />);
    const life = h.life();
    const check = latest ? life.startRun() : life.shown;
    expect(check()).toBe(true);
    view.unmount();
    expect(life.shown()).toBe(false);
    expect(check()).toBe(false);
    await h.answer(0, "late");
    expect(h.applied).toEqual([]);
  });

  it("lets only the latest run settle the page, whichever answers first", async () => {
    const h = harness(true);
    render(<h.Probe />);
    act(() => screen.getByRole("button").click());
    expect(h.replies).toHaveLength(2);
    // The later run answers first; the superseded one's late answer must not replace it.
    await h.answer(1, "latest");
    await h.answer(0, "superseded");
    expect(screen.getByRole("button")).toHaveTextContent("latest");
    expect(h.applied).toEqual(["latest"]);
  });

  it("lets every answer settle a page that only asks whether it is shown", async () => {
    const h = harness(false);
    render(<h.Probe />);
    act(() => screen.getByRole("button").click());
    await h.answer(1, "second");
    await h.answer(0, "first");
    expect(screen.getByRole("button")).toHaveTextContent("first");
    expect(h.applied).toEqual(["second", "first"]);
  });

  it("starts runs that supersede each other independently of being shown", () => {
    const h = harness(true);
    render(<h.Probe />);
    const life = h.life();
    const older = life.startRun();
    const newer = life.startRun();
    expect([older(), newer()]).toEqual([false, true]);
  });

  it("under strict mode's second mount is shown and its latest load settles the page", async () => {
    const h = harness(true);
    render(
      <StrictMode>
        <h.Probe />
      </StrictMode>,
    );
    // Mounted, left and shown again: each showing loads.
    expect(h.replies).toHaveLength(2);
    expect(h.life().shown()).toBe(true);
    await h.answer(1, "second mount");
    await h.answer(0, "first mount");
    expect(screen.getByRole("button")).toHaveTextContent("second mount");
    expect(h.applied).toEqual(["second mount"]);
  });
});
