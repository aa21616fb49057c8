// A segmented radio group: one bordered row of equal buttons, the chosen one marked.

export interface Segment<T extends string> {
  value: T;
  label: string;
  disabled?: boolean;
  /** Tooltip. */
  title?: string;
}

export interface SegmentedProps<T extends string> {
  /** The group's accessible name. */
  name: string;
  segments: readonly Segment<T>[];
  value: T | null;
  onChange: (value: T) => void;
}

export function Segmented<T extends string>({ name, segments, value, onChange }: SegmentedProps<T>) {
  return (
    <div className="segmented" role="radiogroup" aria-label={name}>
      {segments.map((s) => (
        <button
          key={s.value}
          type="button"
          role="radio"
          aria-checked={s.value === value}
          disabled={s.disabled}
          title={s.title}
          onClick={() => onChange(s.value)}
        >
          {s.label}
        </button>
      ))}
    </div>
  );
}
