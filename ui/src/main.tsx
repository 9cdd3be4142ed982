import { createRoot } from "react-dom/client";
import { App, startKivo } from "./App";
import { followDesktopPreferences } from "./desktopPreferences";
import "./styles.css";

// Started before the first render, so the backend's first answers are on their way while React
// sets up and draws.
const { kivo } = startKivo();
followDesktopPreferences();
createRoot(document.getElementById("root")!).render(<App kivo={kivo} />);
