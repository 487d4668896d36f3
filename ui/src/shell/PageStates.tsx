import { PageHeader } from "./PageHeader";

interface LoadingViewProps {
  title: string;
  subtitle: string;
  waitingText: string;
}

export function LoadingView({ title, subtitle, waitingText }: LoadingViewProps) {
  return (
    <div>
      <PageHeader title={title} subtitle={subtitle} />
      <div className="placeholder-card">
        <p className="placeholder-text">{waitingText}</p>
      </div>
    </div>
  );
}

export function ErrorBox({ text }: { text: string }) {
  return (
    <div className="defender-error" style={{ marginBottom: 16 }}>
      <p>{text}</p>
    </div>
  );
}
