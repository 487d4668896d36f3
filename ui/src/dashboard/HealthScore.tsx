const RADIUS = 54;
export const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

// Shared by the arc, the number and the verdict beside the gauge.
export function scoreColor(score: number): string {
  if (score >= 80) return "var(--ok)";
  if (score >= 50) return "var(--warn)";
  return "var(--danger)";
}

export function HealthScore({ score }: { score: number }) {
  const color = scoreColor(score);
  return (
    <div className="health-score">
      <svg width="130" height="130" viewBox="0 0 130 130">
        <circle cx="65" cy="65" r={RADIUS} fill="none" stroke="rgba(75, 43, 114, 0.3)" strokeWidth="8" />
        <circle
          cx="65"
          cy="65"
          r={RADIUS}
          fill="none"
          stroke={color}
          strokeWidth="8"
          strokeLinecap="round"
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE - (score / 100) * CIRCUMFERENCE}
          transform="rotate(-90 65 65)"
          style={{ transition: "stroke-dashoffset 0.6s ease" }}
        />
      </svg>
      <div className="health-score-label">
        <span className="health-score-number" style={{ color }}>
          {score}
        </span>
        <span className="health-score-unit">/ 100</span>
      </div>
    </div>
  );
}
