import type { ReactNode } from "react";
import { UpdateBanner } from "../update/UpdateBanner";
import { Sidebar } from "./Sidebar";

interface AppLayoutProps {
  currentPage: string;
  onNavigate: (page: string) => void;
  children: ReactNode;
}

export function AppLayout({ currentPage, onNavigate, children }: AppLayoutProps) {
  return (
    <div className="app-layout">
      <Sidebar currentPage={currentPage} onNavigate={onNavigate} />
      <main className="app-content">
        <UpdateBanner />
        {children}
      </main>
    </div>
  );
}
