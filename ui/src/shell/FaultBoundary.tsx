import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";

interface FaultBoundaryProps {
  // What stopped, for the first line: "This page" or "The window".
  what: string;
  children: ReactNode;
}

interface FaultBoundaryState {
  error: unknown;
  // Bumped by the button, so the children start afresh instead of from the state that failed.
  run: number;
}

// Anything can be thrown: a value without a prototype has no toString, and a message can be
// anything but text. The fallback must not throw, or the next boundary up fails the same way.
export function faultText(error: unknown): string {
  try {
    const text = error instanceof Error ? (typeof error.message === "string" && error.message) || error.name : error;
    return typeof text === "string" ? text : String(text);
  } catch {
    try {
      return Object.prototype.toString.call(error);
    } catch {
      return "Unknown error";
    }
  }
}

// Without it, an error thrown while drawing unmounts the whole root and leaves an empty window
// until the program restarts.
export class FaultBoundary extends Component<FaultBoundaryProps, FaultBoundaryState> {
  state: FaultBoundaryState = { error: null, run: 0 };

  static getDerivedStateFromError(error: unknown): Partial<FaultBoundaryState> {
    return { error: error ?? "Unknown error" };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`${this.props.what} stopped with an error:`, error, info.componentStack);
  }

  render() {
    if (this.state.error === null) {
      return <Fragment key={this.state.run}>{this.props.children}</Fragment>;
    }
    return (
      <div className="defender-error fault-view" role="alert">
        <p>{`${this.props.what} stopped with an error: ${faultText(this.state.error)}`}</p>
        <button className="btn-primary" onClick={() => this.setState((s) => ({ error: null, run: s.run + 1 }))}>
          Show it again
        </button>
      </div>
    );
  }
}
