export interface SystemSummary {
  healthScore: number;
  defenderStatus: string;
  diskUsageText: string;
  startupCount: number;
  lastCleanupText: string;
}

export interface MaintenanceStep {
  name: string;
  status: string;
  detail: string;
}

export interface MaintenanceReport {
  steps: MaintenanceStep[];
  totalFreedBytes: number;
  durationMs: number;
}
