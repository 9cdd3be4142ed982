import { useEffect, useState } from "react";
import { invoke } from "./bridge";

// The frame of the interface; the screens fill it.
export function App() {
  const [platform, setPlatform] = useState<string | null>(null);

  useEffect(() => {
    invoke<string>("get_platform")
      .then(setPlatform)
      .catch(() => setPlatform(null));
  }, []);

  return (
    <div className="app" data-platform={platform ?? ""}>
      <header className="app-header">
        <img src="/icon-64.png" alt="" width={28} height={28} />
        <span className="app-name">Kivo</span>
      </header>
      <main className="app-main">
        <p className="muted">{platform ? `Ready on ${platform}` : "Starting…"}</p>
      </main>
    </div>
  );
}
