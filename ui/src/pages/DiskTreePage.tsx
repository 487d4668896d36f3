import { PageHeader } from "../shell/PageHeader";

export function DiskTreePage() {
  return <PageHeader title="Disk Scan" />;
}
