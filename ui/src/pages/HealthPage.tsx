import { PageHeader } from "../shell/PageHeader";

export function HealthPage() {
  return <PageHeader title="Disk Health" />;
}
