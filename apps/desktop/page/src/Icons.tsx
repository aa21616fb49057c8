// The two tile icons, outline drawings in the current text colour.

export function ScreenIcon() {
  return (
    <svg viewBox="0 0 32 32" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="3" y="5" width="26" height="17" rx="2.5" />
      <path d="M16 22v5M10 27h12" strokeLinecap="round" />
    </svg>
  );
}

export function WindowIcon() {
  return (
    <svg viewBox="0 0 32 32" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="3" y="5" width="26" height="22" rx="2.5" />
      <path d="M3 11h26" />
      <circle cx="7.5" cy="8" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="11" cy="8" r="0.9" fill="currentColor" stroke="none" />
    </svg>
  );
}
