// The page's root: the pop-up behind an error boundary, so that a failure while drawing never leaves
// an empty window. The pop-up comes up afresh (the idle look-up view) with a message saying so.
import { Component, type ReactNode } from "react";
import { PopupApp, TitleBar } from "./PopupApp";

export const RECOVERED_MESSAGE = "显示出错，已返回首页";

interface State {
  /** A failure was caught: the plain card stands in until the pop-up is mounted anew. */
  crashed: boolean;
  /** Bumped at each recovery, so that the pop-up is mounted anew with fresh state. */
  generation: number;
  /** Failures since the pop-up last drew itself. */
  failures: number;
}

export class PopupRoot extends Component<Record<string, never>, State> {
  state: State = { crashed: false, generation: 0, failures: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { crashed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error(error);
    // Failing again before it ever drew itself, the pop-up cannot come up: the plain card stays.
    this.setState((s): State =>
      s.failures > 0 ? { ...s, failures: s.failures + 1 } : { crashed: false, generation: s.generation + 1, failures: 1 },
    );
  }

  componentDidUpdate(): void {
    // Drawn without failing: a later failure may come up afresh again.
    if (!this.state.crashed && this.state.failures > 0) this.setState({ failures: 0 });
  }

  render(): ReactNode {
    const { crashed, generation } = this.state;
    if (crashed) return <FallbackCard />;
    return <PopupApp key={generation} notice={generation > 0 ? RECOVERED_MESSAGE : undefined} />;
  }
}

function FallbackCard() {
  return (
    <div className="app" lang="zh-CN">
      <TitleBar />
      <div className="body" />
      <div className="posterMsg">{RECOVERED_MESSAGE}</div>
    </div>
  );
}
