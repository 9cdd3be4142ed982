// A log line as the buffer holds it (the backend's `LogLine` with an ISO timestamp).
export interface LogLine {
  timestamp: string;
  source: string;
  level: string;
  message: string;
}

export type LogListener = (lines: LogLine[]) => void;
