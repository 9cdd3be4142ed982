// The interface: the signed-out screens, or the signed-in frame, over one main-view model.
import { useEffect, useState } from "react";
import { KivoContext, useAppState } from "./app/context";
import { createKivo } from "./app/createKivo";
import type { Kivo } from "./app/kivo";
import { followLiveLogs, hydrateFromBackend, logStore } from "./logs";
import { Frame } from "./screens/Frame";
import { SignedOut } from "./screens/SignedOut";

/** How long the start-up may take before the sign-in form shows anyway. */
const START_PATIENCE_MS = 1500;

function Screens() {
  const s = useAppState();
  const [patience, setPatience] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setPatience(true), START_PATIENCE_MS);
    return () => clearTimeout(timer);
  }, []);
  // A stored sign-in is usually restored within moments: the sign-in form would only flash.
  if (!s.started && !patience && s.email === null) {
    return (
      <main className="starting" aria-busy="true">
        <span className="spinner" aria-label="Starting" />
      </main>
    );
  }
  return s.email === null ? <SignedOut /> : <Frame />;
}

/** Starts the log buffer's feed and then the model made by `make`; returns the model and what
 * stops both. The buffer hears the backend's live lines from start to end, its stored lines once
 * at start. Those are asked for first: making the model reads local storage, which at start waits
 * for WebKit's storage to answer, and the backend can work on the request meanwhile. */
export function startKivo(make: () => Kivo = createKivo): { kivo: Kivo; stop: () => void } {
  const stopFollowing = followLiveLogs(logStore);
  void hydrateFromBackend(logStore);
  const kivo = make();
  void kivo.start();
  return {
    kivo,
    stop: () => {
      stopFollowing();
      kivo.dispose();
    },
  };
}

/** The screens over a model that `startKivo` has started. */
export function App({ kivo }: { kivo: Kivo }) {
  return (
    <KivoContext.Provider value={kivo}>
      <Screens />
    </KivoContext.Provider>
  );
}
