import { PageHeader } from "../shell/PageHeader";

export function DashboardPage() {
  return <PageHeader title="Dashboard" />;
}
