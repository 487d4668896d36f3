import { PageHeader } from "../shell/PageHeader";

export function StartupPage() {
  return <PageHeader title="Startup Manager" />;
}
