import { PageHeader } from "../shell/PageHeader";

export function DefenderPage() {
  return <PageHeader title="Windows Defender" />;
}
