import { PageHeader } from "../shell/PageHeader";

export function NetworkPage() {
  return <PageHeader title="Network Diagnostics" />;
}
