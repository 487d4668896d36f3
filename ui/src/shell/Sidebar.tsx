import logo from "../assets/QV-Trans.png";
import { useAppVersion } from "../lib/version";

interface NavItem {
  id: string;
  label: string;
  icon: string;
}

export const navItems: readonly NavItem[] = [
  { id: "dashboard", label: "Dashboard", icon: "\u229E" },
  { id: "defender", label: "Defender", icon: "\u26E8" },
  { id: "disk-tree", label: "Disk Scan", icon: "\u229F" },
  { id: "cleanup", label: "Cleanup", icon: "\u2298" },
  { id: "startup", label: "Startup", icon: "\u23FB" },
  { id: "health", label: "Disk Health", icon: "\u2665" },
  { id: "network", label: "Network", icon: "\u21C4" },
];

interface SidebarProps {
  currentPage: string;
  onNavigate: (page: string) => void;
}

export function Sidebar({ currentPage, onNavigate }: SidebarProps) {
  const version = useAppVersion();
  return (
    <aside className="sidebar">
      <div className="sidebar-top">
        <button className="sidebar-brand" onClick={() => onNavigate("dashboard")}>
          <img className="sidebar-logo" src={logo} alt="Quorvanel" />
          <span className="sidebar-title">Quorvanel</span>
        </button>
        <nav className="sidebar-nav">
          {navItems.map((item) => (
            <button
              key={item.id}
              className={item.id === currentPage ? "nav-item nav-active" : "nav-item"}
              onClick={() => onNavigate(item.id)}
            >
              <span className="nav-icon">{item.icon}</span>
              <span className="nav-label">{item.label}</span>
            </button>
          ))}
        </nav>
      </div>
      <div className="sidebar-bottom">
        <div className="sidebar-version">Version {version}</div>
      </div>
    </aside>
  );
}
