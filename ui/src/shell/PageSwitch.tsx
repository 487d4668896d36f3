import { CleanupPage } from "../pages/CleanupPage";
import { DashboardPage } from "../pages/DashboardPage";
import { DefenderPage } from "../pages/DefenderPage";
import { DiskTreePage } from "../pages/DiskTreePage";
import { HealthPage } from "../pages/HealthPage";
import { NetworkPage } from "../pages/NetworkPage";
import { StartupPage } from "../pages/StartupPage";

export function PageSwitch({ page }: { page: string }) {
  switch (page) {
    case "defender":
      return <DefenderPage />;
    case "disk-tree":
      return <DiskTreePage />;
    case "cleanup":
      return <CleanupPage />;
    case "startup":
      return <StartupPage />;
    case "health":
      return <HealthPage />;
    case "network":
      return <NetworkPage />;
    default:
      return <DashboardPage />;
  }
}
