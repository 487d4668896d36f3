import { useEffect, useRef } from "react";

export interface WhileShown {
  // True while the page is on screen; a call answering after the page was left drops its answer.
  shown(): boolean;
  // Starts a run that supersedes every earlier one. The check it gives stays true while the
  // page is shown and no later run has started, so only the latest run may settle the page.
  startRun(): () => boolean;
}

// Calls `onShow` each time the page comes on screen and tells its running calls whether
// their answers are still wanted. The object it gives is the same on every render.
export function useWhileShown(onShow: () => void): WhileShown {
  const shownNow = useRef(false);
  const latestRun = useRef(0);
  const life = useRef<WhileShown | null>(null);
  life.current ??= {
    shown: () => shownNow.current,
    startRun: () => {
      const run = ++latestRun.current;
      return () => shownNow.current && run === latestRun.current;
    },
  };
  // Runs the first render's `onShow`: a page's load reads only refs and state setters.
  useEffect(() => {
    shownNow.current = true;
    onShow();
    return () => {
      shownNow.current = false;
    };
  }, []);

  return life.current;
}
