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

function faultText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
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
