// Gives the screens the main view's model and lets them re-render on its state.
import { createContext, useContext, useSyncExternalStore } from "react";
import type { Kivo } from "./kivo";
import type { AppState } from "./state";

export const KivoContext = createContext<Kivo | null>(null);

export function useKivo(): Kivo {
  const kivo = useContext(KivoContext);
  if (!kivo) throw new Error("useKivo outside KivoContext");
  return kivo;
}

export function useAppState(): AppState {
  const kivo = useKivo();
  return useSyncExternalStore(kivo.store.subscribe, kivo.store.get);
}
