// A page the browser could not be given: why, its address to open by hand, and a copy button.
import { useState } from "react";
import { writeClipboard } from "../app/clipboard";
import { useKivo } from "../app/context";
import type { BrowserFailure } from "../app/state";
import { AlertIcon } from "./Icons";

export function BrowserFailureNotice({ failure }: { failure: BrowserFailure }) {
  const kivo = useKivo();
  const [copyStatus, setCopyStatus] = useState<string | null>(null);
  const copy = async () => {
    try {
      await writeClipboard(failure.url);
      setCopyStatus("Copied");
    } catch {
      setCopyStatus("Copy failed");
    }
  };
  return (
    <div className="notice notice-amber browser-failure" role="alert" data-testid="browser-failure">
      <AlertIcon size={18} />
      <div className="browser-failure-body">
        <p data-testid="browser-failure-message">{failure.message}</p>
        <p>Open this address in your browser:</p>
        <code data-testid="browser-failure-url">{failure.url}</code>
        <div className="browser-failure-actions">
          <button type="button" className="btn btn-small btn-secondary" onClick={() => void copy()}>
            {copyStatus ?? "Copy address"}
          </button>
          <button type="button" className="link" onClick={() => kivo.account.dismissBrowserFailure()}>
            Dismiss
          </button>
        </div>
      </div>
    </div>
  );
}
