// The Review step: the groups the comparison could not settle alone, class
// by class and riskiest first, decided one card at a time or a class at once.
// Decisions are stored as they are made; nothing is sent on leaving.
import type { VNode } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Mascot, type Mood } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import { planCommands } from '../../bridge/commands';
import type { AnalysisCounts, ClassRule, Decision, ReviewGroup, ReviewMember } from '../../bridge/types';
import { thumbUrl } from '../../bridge/urls';
import { CountUp } from '../../components/CountUp';
import { ErrorNote } from '../../components/ErrorNote';
import { Icon } from '../../icons/Icon';
import { classHeading, REVIEW_CLASSES } from '../../lib/classes';
import { errorText } from '../../lib/errors';
import { formatCount, formatSize } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { D, E, T } from '../../lib/texts';
import { CompareView } from './CompareView';
import { type CardActions, GroupCard } from './GroupCard';
import {
  applyOpen,
  changesIn,
  type Change,
  DecisionChains,
  decidedCount,
  EMPTY_STATE,
  keepAll,
  keepInstead,
  looksRight,
  milestoneBetween,
  NO_STREAK,
  pileTotals,
  reduce,
  type ReviewState,
  sameDecision,
  streakStep,
  toggleSave,
  undoLabel,
} from './model';
import { flightFrames, preset, type PresetName } from './motion';
import { ruleSentence, undecidedSentence } from './rule';

export const PAGE = 60;
const CARD_GAP = 14;
const CARD_GUESS = 360;
const SPARE = 4;
const NEAR_END = 8;
const RULE_DELAY = 250;
const TOAST_SHOW = 2200;

/** The host commands this screen calls; tests and the gallery give their own. */
export interface ReviewCommands {
  reviewGroups(cls: string, offset: number, limit: number): Promise<ReviewGroup[]>;
  saveDecision(d: Decision): Promise<unknown>;
  clearDecision(groupId: number): Promise<unknown>;
  classRule(cls: string): Promise<ClassRule>;
  applyToAll(cls: string): Promise<number>;
}

interface ReviewProps {
  counts: AnalysisCounts | null;
  back(): void;
  finish(): void;
  commands?: ReviewCommands;
}

interface Pass {
  cls: string;
  groups: number;
}

interface ClassList {
  groups: ReviewGroup[];
  /** null until the first page has arrived. */
  more: boolean | null;
}

export function passesOf(counts: AnalysisCounts | null): Pass[] {
  if (!counts) return [];
  return REVIEW_CLASSES.flatMap((cls) => {
    const t = counts.classes.find((c) => c.class === cls);
    return t && t.groups > 0 ? [{ cls, groups: t.groups }] : [];
  });
}

const failureText = (failure: unknown) => E(errorText(failure));

/** A translated text with one placeholder filled by a node (a counting number). */
function around(text: string, name: string, node: VNode) {
  const [before, after = ''] = text.split(`{${name}}`);
  return (
    <>
      {before}
      {node}
      {after}
    </>
  );
}

function NothingToReview({ back, finish }: { back(): void; finish(): void }) {
  return (
    <div class="page review-none">
      <Mascot size={140} mood="happy" />
      <h1>{T('Nothing needs a look')}</h1>
      <p>{T("Every copy found was proven identical, so there's nothing to decide. Your library is ready to build.")}</p>
      <div class="actions">
        <button type="button" class="btn ghost" onClick={back}>
          {T('Back')}
        </button>
        <button type="button" class="btn primary big" onClick={finish}>
          {T('Build my library')}
        </button>
      </div>
    </div>
  );
}

export function Review(props: ReviewProps) {
  const passes = useMemo(() => passesOf(props.counts), [props.counts]);
  if (!passes.length) return <NothingToReview back={props.back} finish={props.finish} />;
  return <ReviewView {...props} passes={passes} />;
}

// Inputs that take no typed text: keys pressed on them are the screen's, so
// A works right after ticking "I checked my changes".
const KEYLESS_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

function isEditable(el: EventTarget | null): boolean {
  const e = el as HTMLElement | null;
  if (!e || !e.tagName) return false;
  if (e.tagName === 'INPUT') return !KEYLESS_INPUTS.has((e as HTMLInputElement).type);
  return e.tagName === 'TEXTAREA' || e.isContentEditable;
}

function ReviewView({ passes, back, finish, commands = planCommands }: ReviewProps & { passes: Pass[] }) {
  const [reduced] = useState(prefersReducedMotion);
  const [model, setModel] = useState<ReviewState>(EMPTY_STATE);
  const modelRef = useRef(model);
  const [lists, setLists] = useState<Record<string, ClassList>>({});
  const listsRef = useRef(lists);
  const [rules, setRules] = useState<Record<string, ClassRule>>({});
  const rulesRef = useRef(rules);
  const [passIndex, setPassIndex] = useState(0);
  const [focus, setFocus] = useState({ g: 0, m: 1 });
  const [compare, setCompare] = useState<{ groupId: number; file?: number } | null>(null);
  const [mood, setMoodState] = useState<Mood>('idle');
  const [toast, setToast] = useState<{ key: number; text: string; combo: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sparks, setSparks] = useState({ n: 0, serial: 0 });
  const [bump, setBump] = useState(0);
  const [party, setParty] = useState(0);
  const [drawer, setDrawer] = useState(false);
  const [applying, setApplying] = useState(false);
  const [anims, setAnims] = useState<Record<number, string>>({});
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [measured, setMeasured] = useState(0);

  const feed = useRef<HTMLDivElement>(null);
  const pileBox = useRef<HTMLSpanElement>(null);
  const flyLayer = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<number, number>());
  const loading = useRef(new Set<string>());
  const ruleTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const streak = useRef(NO_STREAK);
  const holdMilestones = useRef(false);
  const allDoneShown = useRef(false);
  const lastDecided = useRef(0);
  const alive = useRef(true);
  const chains = useMemo(
    () => new DecisionChains({ save: (d) => commands.saveDecision(d), clear: (id) => commands.clearDecision(id) }),
    [commands],
  );

  const later = (fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (alive.current) fn();
    }, ms);
    timers.current.add(t);
  };
  useEffect(
    () => () => {
      alive.current = false;
      for (const t of timers.current) clearTimeout(t);
      for (const t of ruleTimers.current.values()) clearTimeout(t);
    },
    [],
  );

  const apply = (change: Change) => {
    modelRef.current = reduce(modelRef.current, change);
    setModel(modelRef.current);
  };
  const setList = (cls: string, list: ClassList) => {
    listsRef.current = { ...listsRef.current, [cls]: list };
    setLists(listsRef.current);
  };

  const pass = passes[Math.min(passIndex, passes.length - 1)];
  const cls = pass.cls;
  const list = lists[cls];
  const groups = list?.groups ?? [];

  const live = useRef({ cls, groups, focus, compare, rules, passes, reduced });
  live.current = { cls, groups, focus, compare, rules, passes, reduced };

  // Effects of the side panel.
  const moodSerial = useRef(0);
  const setMood = (m: Mood, hold: number) => {
    if (hold <= 0) return;
    const serial = ++moodSerial.current;
    setMoodState(m);
    later(() => moodSerial.current === serial && setMoodState('idle'), hold);
  };
  const toastSerial = useRef(0);
  const showToast = (text: string, combo = false) => {
    const key = ++toastSerial.current;
    setToast({ key, text, combo });
    later(() => toastSerial.current === key && setToast(null), TOAST_SHOW);
  };
  const burst = (n: number) => n > 0 && setSparks((s) => ({ n, serial: s.serial + 1 }));
  const fail = (failure: unknown) => {
    setError(failureText(failure));
    play('error');
  };

  const animSerial = useRef(new Map<number, number>());
  const animate = (groupId: number, name: PresetName) => {
    const p = preset(name, live.current.reduced);
    if (p.cardClass) {
      const serial = (animSerial.current.get(groupId) ?? 0) + 1;
      animSerial.current.set(groupId, serial);
      setAnims((a) => ({ ...a, [groupId]: p.cardClass! }));
      later(() => {
        if (animSerial.current.get(groupId) !== serial) return;
        setAnims((a) => {
          const { [groupId]: _, ...rest } = a;
          return rest;
        });
      }, p.duration + 250);
    }
    setMood(p.mood, p.hold);
  };

  /** Flies the pictures in `pics` into the pile; `land(i)` after each landing. Returns the flight time. */
  const fly = (pics: HTMLElement[], name: PresetName, land: (i: number) => void): number => {
    const p = preset(name, live.current.reduced);
    const layer = flyLayer.current;
    const target = pileBox.current?.getBoundingClientRect() ?? null;
    const shown = p.fly ? pics.slice(0, p.maxFlyers) : [];
    shown.forEach((pic, i) => {
      const file = Number(pic.dataset.file);
      const from = pic.getBoundingClientRect();
      if (!layer || !target || typeof pic.animate !== 'function') return land(i);
      const img = document.createElement('img');
      img.className = 'flyer';
      img.src = thumbUrl(file);
      img.alt = '';
      Object.assign(img.style, { left: `${from.left}px`, top: `${from.top}px`, width: `${from.width}px`, height: `${from.height}px` });
      layer.append(img);
      const anim = img.animate(flightFrames(i, from, target), {
        duration: p.duration,
        delay: i * p.stagger,
        easing: 'cubic-bezier(.45, .05, .4, 1)',
        fill: 'both',
      });
      anim.onfinish = () => {
        img.remove();
        land(i);
      };
      anim.oncancel = () => img.remove();
    });
    return shown.length ? shown.length * p.stagger + p.duration : 0;
  };
  const visiblePics = (selector: string): HTMLElement[] => {
    const h = window.innerHeight;
    return [...document.querySelectorAll<HTMLElement>(selector)].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom > 0 && r.top < h;
    });
  };

  // Class rules, merged per class.
  const requestRule = (c: string, delay = RULE_DELAY) => {
    const waiting = ruleTimers.current.get(c);
    if (waiting) clearTimeout(waiting);
    ruleTimers.current.set(
      c,
      setTimeout(() => {
        ruleTimers.current.delete(c);
        commands.classRule(c).then(
          (rule) => {
            if (!alive.current) return;
            rulesRef.current = { ...rulesRef.current, [c]: rule };
            setRules(rulesRef.current);
          },
          () => {},
        );
      }, delay),
    );
  };

  const loadPage = (c: string, offset: number) => {
    if (loading.current.has(c)) return;
    loading.current.add(c);
    commands.reviewGroups(c, offset, PAGE).then(
      (page) => {
        loading.current.delete(c);
        if (!alive.current) return;
        const was = listsRef.current[c]?.groups ?? [];
        setList(c, { groups: [...was.slice(0, offset), ...page], more: page.length === PAGE });
        for (const g of page) chains.noteLoaded(g.id, g.decision ?? null);
        // Decisions stored in a former visit are no progress made now: they
        // count toward the milestones but never reach one on arriving.
        const before = decidedCount(modelRef.current);
        apply({ type: 'loaded', groups: page });
        lastDecided.current += decidedCount(modelRef.current) - before;
      },
      (failure) => {
        loading.current.delete(c);
        if (alive.current) fail(failure);
      },
    );
  };

  // Every pass's rule at once whenever the passes change (the first time too).
  const passKey = passes.map((p) => `${p.cls}:${p.groups}`).join(',');
  useEffect(() => {
    for (const p of passes) requestRule(p.cls, 0);
  }, [passKey]);

  // A pass made current: top of the feed, first group, its first page once per visit.
  useEffect(() => {
    setFocus({ g: 0, m: 1 });
    if (feed.current) feed.current.scrollTop = 0;
    setScroll((s) => ({ ...s, top: 0 }));
    if (!listsRef.current[cls]) loadPage(cls, 0);
  }, [cls]);

  // Milestones of decided groups.
  const decided = decidedCount(model);
  useEffect(() => {
    const m = milestoneBetween(lastDecided.current, decided);
    lastDecided.current = decided;
    if (m === null || holdMilestones.current) return;
    play('levelup');
    const p = preset('milestone', live.current.reduced);
    setMood(p.mood, p.hold);
    burst(p.confetti);
    showToast(T("{n} groups done. You're flying!", { n: formatCount(m) }));
  }, [decided]);

  // Every pass done, the first time in this visit.
  const allDone = passes.every((p) => rules[p.cls]?.undecided_groups === 0);
  useEffect(() => {
    if (!allDone || allDoneShown.current) return;
    allDoneShown.current = true;
    later(() => {
      play('levelup');
      const p = preset('finish', live.current.reduced);
      setMood(p.mood, p.hold);
      burst(p.confetti);
    }, 900);
  }, [allDone]);

  // Decisions.
  const summaryOf = (groupId: number) => modelRef.current.groups.get(groupId);
  const decisionOf = (groupId: number) => modelRef.current.decisions.get(groupId) ?? null;

  const change = (groupId: number, next: Decision | null): boolean => {
    const g = summaryOf(groupId);
    if (!g || sameDecision(decisionOf(groupId), next)) return false;
    apply({ type: 'decide', groupId, decision: next });
    void chains.send(groupId, next).then((out) => {
      if (!alive.current) return;
      if (out.ok) return requestRule(g.cls);
      fail(out.error);
      if (out.restore) apply({ type: 'restore', groupId, decision: out.restore.decision, failed: next });
    });
    return true;
  };

  const focusGroup = (i: number) => {
    const list = live.current.groups;
    if (!list.length) return;
    const at = Math.max(0, Math.min(list.length - 1, i));
    const g = list[at];
    const keeper = decisionOf(g.id)?.keeper_file_id ?? summaryOf(g.id)?.keeper ?? null;
    const m = g.members.findIndex((x) => x.file_id !== keeper);
    if (feed.current && document.activeElement && feed.current.contains(document.activeElement))
      (document.activeElement as HTMLElement).blur();
    setFocus({ g: at, m: Math.max(0, m) });
    scrollToCard(at);
  };

  const approve = (groupId: number) => {
    const g = summaryOf(groupId);
    if (!g) return;
    const had = decisionOf(groupId);
    const next = looksRight(g);
    if (sameDecision(had, next)) return;
    const pics = visiblePics(`.gcard[data-group="${groupId}"] .tile.aside .tile-pic`);
    let hit = false;
    if (!had) {
      const step = streakStep(streak.current, Date.now());
      streak.current = step.streak;
      hit = step.hit;
    }
    change(groupId, next);
    play('whoosh');
    let caught = false;
    const time = fly(pics, 'approve', () => {
      if (!caught) play('catch');
      caught = true;
      setBump((b) => b + 1);
    });
    if (!time) {
      play('catch');
      setBump((b) => b + 1);
    }
    animate(groupId, 'approve');
    if (hit) {
      const n = streak.current.n;
      later(() => {
        showToast(T('{n} in a row!', { n: formatCount(n) }), true);
        play('found');
        setMood('perk', 900);
      }, 300);
    }
    const list = live.current.groups;
    const at = list.findIndex((x) => x.id === groupId);
    if (at >= 0 && at < list.length - 1) later(() => focusGroup(at + 1), live.current.reduced ? 0 : 160);
  };

  const keepOther = (groupId: number, file: number) => {
    const g = summaryOf(groupId);
    if (!g || g.keeper === null) return;
    if (change(groupId, keepInstead(g, decisionOf(groupId), file))) {
      play('tick');
      animate(groupId, 'save');
    }
  };

  const toggle = (groupId: number, file: number) => {
    const g = summaryOf(groupId);
    if (!g) return;
    const d = decisionOf(groupId);
    const next = toggleSave(g, d, file);
    const saving = next.saved_file_ids.includes(file);
    if (change(groupId, next)) {
      play(saving ? 'keep' : 'putback');
      animate(groupId, saving ? 'save' : 'unsave');
    }
  };

  const keepEvery = (groupId: number) => {
    const g = summaryOf(groupId);
    if (!g) return;
    if (change(groupId, keepAll(g, decisionOf(groupId)))) {
      play('keep');
      animate(groupId, 'save');
    }
  };

  const undo = async (n: number) => {
    streak.current = NO_STREAK;
    for (let k = 0; k < n; k++) {
      const e = modelRef.current.undo[modelRef.current.undo.length - 1];
      if (!e) break;
      apply({ type: 'undo' });
      const out = await chains.send(e.groupId, e.prev);
      if (!alive.current) return;
      if (!out.ok) {
        fail(out.error);
        if (out.restore) apply({ type: 'restore', groupId: e.groupId, decision: out.restore.decision });
        break;
      }
      const g = summaryOf(e.groupId);
      if (g) requestRule(g.cls);
    }
    play('putback');
  };

  const applyAll = async () => {
    const c = live.current.cls;
    const rule = rulesRef.current[c];
    if (!rule || rule.undecided_groups <= 0 || !applyOpen(modelRef.current, c) || applyingRef.current) return;
    applyingRef.current = true;
    setApplying(true);
    holdMilestones.current = true;
    try {
      const count = await commands.applyToAll(c);
      if (!alive.current) return;
      const pics = visiblePics('.gcard.undecided .tile.aside .tile-pic');
      const filled = [...modelRef.current.groups.values()]
        .filter((g) => g.cls === c && !modelRef.current.decisions.get(g.id))
        .map((g) => looksRight(g));
      apply({ type: 'appliedAll', cls: c, groups: count, extras: rule.extras, bytes: rule.extras_bytes });
      chains.noteFilled(filled);
      requestRule(c, 0);
      for (const g of filled) animate(g.group_id, 'applyAll');
      play('whoosh');
      const p = preset('applyAll', live.current.reduced);
      const time = fly(pics, 'applyAll', (i) => {
        if (i % 3 === 0) play('catch');
        setBump((b) => b + 1);
      });
      later(() => {
        play('levelup');
        burst(p.confetti);
        if (p.confetti > 0) setParty((x) => x + 1);
        setMood(p.mood, p.hold);
        showToast(D(count, '1 group sorted. Nice!', '{n} groups sorted in one go!', { n: formatCount(count) }));
      }, time);
    } catch (failure) {
      if (alive.current) fail(failure);
    } finally {
      applyingRef.current = false;
      if (alive.current) setApplying(false);
      later(() => (holdMilestones.current = applyingRef.current), 1500);
    }
  };
  const applyingRef = useRef(false);

  const openCompare = (groupId: number, file?: number) => {
    play('tick');
    setCompare({ groupId, file });
  };

  // The card actions stay one object; they read the latest state through refs.
  const handlers = useRef({ approve, keepOther, toggle, keepEvery, openCompare, focusGroup });
  handlers.current = { approve, keepOther, toggle, keepEvery, openCompare, focusGroup };
  const actions = useMemo<CardActions>(
    () => ({
      focus: (index, member) => {
        if (member === undefined) setFocus((f) => (f.g === index ? f : { ...f, g: index }));
        else setFocus({ g: index, m: member });
      },
      approve: (id) => handlers.current.approve(id),
      keepInstead: (id, file) => handlers.current.keepOther(id, file),
      toggle: (id, file) => handlers.current.toggle(id, file),
      keepAll: (id) => handlers.current.keepEvery(id),
      compare: (id, file) => handlers.current.openCompare(id, file),
      pileRect: () => pileBox.current?.getBoundingClientRect() ?? null,
      reduced: () => live.current.reduced,
    }),
    [],
  );

  // The virtual feed.
  const tops = useMemo(() => {
    const out = new Array<number>(groups.length + 1);
    out[0] = 0;
    for (let i = 0; i < groups.length; i++) out[i + 1] = out[i] + (heights.current.get(groups[i].id) ?? CARD_GUESS) + CARD_GAP;
    return out;
  }, [groups, measured]);
  let first = 0;
  while (first < groups.length - 1 && tops[first + 1] <= scroll.top) first++;
  let last = first;
  while (last < groups.length - 1 && tops[last + 1] < scroll.top + scroll.height) last++;
  const start = Math.max(0, first - SPARE);
  const end = groups.length ? Math.min(groups.length - 1, last + SPARE) : -1;

  function scrollToCard(i: number) {
    const el = feed.current;
    if (!el) return;
    const h = heights.current.get(live.current.groups[i]?.id) ?? CARD_GUESS;
    const to = Math.max(0, tops[i] + h / 2 - el.clientHeight / 2);
    el.scrollTo?.({ top: to, behavior: live.current.reduced ? 'auto' : 'smooth' });
  }

  useLayoutEffect(() => {
    let changed = false;
    feed.current?.querySelectorAll<HTMLElement>('.gcard').forEach((card) => {
      const id = Number(card.dataset.group);
      const h = card.offsetHeight;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    });
    if (changed) setMeasured((n) => n + 1);
  });

  useEffect(() => {
    if (list?.more && groups.length > 0 && end >= groups.length - NEAR_END) loadPage(cls, groups.length);
  }, [end, groups.length, list?.more, cls]);

  const scrollFrame = useRef(0);
  const onScroll = () => {
    if (scrollFrame.current) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = 0;
      const el = feed.current;
      if (el) setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    });
  };
  useEffect(() => {
    const el = feed.current;
    if (el) setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    const onResize = () => onScroll();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // The keyboard.
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const now = live.current;
    if (now.compare || isEditable(e.target) || isEditable(document.activeElement)) return;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (e.metaKey || e.ctrlKey || e.altKey) {
      // Ctrl+Z is this system's form of the undo chord; Meta+Z undoes too.
      if (key === 'z' && !e.altKey) {
        e.preventDefault();
        void undo(1);
      }
      return;
    }
    const at = now.focus.g;
    const group = now.groups[at];
    const run = (fn: () => void) => {
      e.preventDefault();
      fn();
    };
    switch (key) {
      case 'j':
      case 'ArrowDown':
        return run(() => focusGroup(at + 1));
      case 'k':
      case 'ArrowUp':
        return run(() => focusGroup(at - 1));
      case 'z':
        return run(() => void undo(1));
      case 'a':
        return run(() => void applyAll());
    }
    if (!group) return;
    const d = decisionOf(group.id);
    const keeper = d ? d.keeper_file_id : group.keeper_file_id;
    const count = group.members.length;
    switch (key) {
      case ' ':
        return run(() => openCompare(group.id, group.members[now.focus.m]?.file_id));
      case 'Enter': {
        const active = document.activeElement as HTMLElement | null;
        if (active && active.tagName === 'BUTTON') return;
        return run(() => (d ? focusGroup(at + 1) : approve(group.id)));
      }
      case 's': {
        let m: ReviewMember | undefined = group.members[now.focus.m];
        if (m && m.file_id === keeper) m = group.members.find((x) => x.file_id !== keeper);
        return run(() => m && toggle(group.id, m.file_id));
      }
      case 'ArrowRight':
      case 'ArrowLeft':
        return run(() => {
          if (!count) return;
          const by = key === 'ArrowRight' ? 1 : -1;
          setFocus((f) => ({ ...f, m: (((f.m + by) % count) + count) % count }));
        });
      case '1':
      case '2':
      case '3':
      case '4': {
        const i = Number(key) - 1;
        const m = group.members[i];
        if (!m) return;
        return run(() => {
          setFocus({ g: at, m: i });
          if (group.keeper_file_id === null) toggle(group.id, m.file_id);
          else keepOther(group.id, m.file_id);
        });
      }
    }
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // What the panels show.
  const rule = rules[cls];
  const undecided = (p: Pass) => rules[p.cls]?.undecided_groups;
  const done = Math.max(0, pass.groups - (rule ? rule.undecided_groups : pass.groups));
  const pile = pileTotals(model);
  const changes = changesIn(model, cls);
  const canApply = !!rule && rule.undecided_groups > 0 && applyOpen(model, cls) && !applying;
  const nextPass = passes.find((p, i) => i !== passIndex && undecided(p) !== 0);
  const compareGroup = compare ? groups.find((g) => g.id === compare.groupId) : undefined;
  const goPass = (i: number, sound: 'tick' | 'whoosh') => {
    play(sound);
    setPassIndex(i);
  };

  return (
    <div class="review">
      <div class="review-top">
        <nav class="passes" aria-label={T('Review passes')}>
          {passes.map((p, i) => {
            const left = undecided(p);
            const finished = left === 0;
            return (
              <button
                key={p.cls}
                type="button"
                class={`pass${i === passIndex ? ' now' : ''}${finished ? ' done' : ''}`}
                aria-current={i === passIndex ? 'step' : undefined}
                onClick={() => goPass(i, 'tick')}
              >
                <span class="pass-n">{finished ? <Icon name="check" size={12} /> : formatCount(left ?? p.groups)}</span>
                {classHeading(p.cls)}
              </button>
            );
          })}
        </nav>
        <div class="pass-progress" aria-live="polite">
          <div class="bar">
            <i style={{ width: pass.groups ? `${(done / pass.groups) * 100}%` : '0%' }} />
          </div>
          <small>
            <b>{formatCount(done)}</b> {T('of {n} groups', { n: formatCount(pass.groups) })}
          </small>
        </div>
      </div>

      <div class="review-body">
        <section class="feed-col">
          <div class="feed-intro">
            <h1>{classHeading(cls)}</h1>
            <p class="muted">{T('Riskiest first. Green stays, the rest goes to Set Aside. Tap a photo to save it too.')}</p>
          </div>
          <div class="feed" ref={feed} onScroll={onScroll}>
            {groups.length === 0 ? (
              <div class="feed-loading">
                <Mascot size={70} mood="busy" />
                <p>{T('Fetching the groups…')}</p>
              </div>
            ) : (
              <>
                <div style={{ height: `${tops[start]}px` }} aria-hidden="true" />
                {groups.slice(start, end + 1).map((g, k) => {
                  const i = start + k;
                  return (
                    <GroupCard
                      key={g.id}
                      group={g}
                      index={i}
                      decision={model.decisions.get(g.id) ?? null}
                      focused={focus.g === i}
                      mfocus={focus.m}
                      anim={anims[g.id] ?? ''}
                      actions={actions}
                    />
                  );
                })}
                <div style={{ height: `${Math.max(0, tops[groups.length] - tops[end + 1])}px` }} aria-hidden="true" />
                {list?.more === false ? (
                  <p class="feed-end">
                    {rule?.undecided_groups === 0
                      ? T("That's every group in this pass.")
                      : T("That's the last group. Apply the rule or leave the rest as they are.")}
                  </p>
                ) : null}
              </>
            )}
          </div>
        </section>

        <aside class="side">
          <div class="side-marm">
            <Mascot size={78} mood={mood} />
            <Sparks key={sparks.serial} n={sparks.n} x={50} y={30} />
            {toast ? (
              <div key={toast.key} class={`toast${toast.combo ? ' combo' : ''}`} role="status">
                {toast.text}
              </div>
            ) : null}
          </div>

          <div class="pile">
            <span key={`b${bump}`} class={`pile-box${bump ? ' bump' : ''}`} ref={pileBox}>
              <Icon name="box" size={24} />
            </span>
            <div>
              <div key={`n${bump}`} class={`pile-n${bump ? ' bump-n' : ''}`}>
                {around(T('{n} set aside'), 'n', <b><CountUp value={pile.files} duration={500} format={formatCount} /></b>)}
              </div>
              <small class="muted">
                {around(
                  T('{size} you can get back · nothing erased'),
                  'size',
                  <CountUp value={pile.bytes} duration={500} format={formatSize} />,
                )}
              </small>
            </div>
            <Sparks key={`p${party}`} n={party ? 16 : 0} x={8} y={50} />
          </div>

          {error !== null ? <ErrorNote error={error} small /> : null}

          {rule && rule.undecided_groups === 0 ? (
            <div class="pass-done">
              <b>
                <Icon name="check" size={16} />
                {T('{what}: all sorted', { what: classHeading(cls) })}
              </b>
              {allDone ? (
                <>
                  <p>{T('Every pass is done. Time to build your library.')}</p>
                  <button type="button" class="btn primary finish-btn" onClick={finish}>
                    {T('Build my library')}
                  </button>
                </>
              ) : nextPass ? (
                <button type="button" class="btn soft" onClick={() => goPass(passes.indexOf(nextPass), 'whoosh')}>
                  {T('Next: {what}', { what: classHeading(nextPass.cls) })}
                  <Icon name="arrowRight" size={16} />
                </button>
              ) : null}
            </div>
          ) : rule ? (
            <div class="apply-all">
              <p class="rule">{ruleSentence(rule)}</p>
              <p class="muted">
                {undecidedSentence(rule.undecided_groups)}{' '}
                {T('{size} goes to Set Aside, never erased.', { size: formatSize(rule.extras_bytes) })}
              </p>
              {changes > 0 ? (
                <label class="confirm">
                  <input
                    type="checkbox"
                    checked={!!model.confirmed[cls]}
                    onChange={(e) => {
                      play('tick');
                      apply({ type: 'confirm', cls, on: (e.currentTarget as HTMLInputElement).checked });
                    }}
                  />
                  <span>
                    {T('I checked my changes')}
                    <small>
                      {D(
                        changes,
                        'You changed 1 group here. The rule still uses the default for the rest.',
                        'You changed {n} groups here. The rule still uses the default for the rest.',
                        { n: formatCount(changes) },
                      )}
                    </small>
                  </span>
                </label>
              ) : null}
              <button type="button" class="btn primary apply-btn" disabled={!canApply} onClick={() => void applyAll()}>
                {T('Looks right — apply to all {n}', { n: formatCount(rule.undecided_groups) })}
                <kbd>A</kbd>
              </button>
            </div>
          ) : (
            <p class="muted">{T('Working out the rule…')}</p>
          )}

          <div class="side-row">
            <button type="button" class="btn ghost small" aria-expanded={drawer} onClick={() => setDrawer(!drawer)}>
              <Icon name="undo" size={16} />
              {T('Undo')}
              {model.undo.length ? <span class="count">{formatCount(model.undo.length)}</span> : null}
            </button>
            <span class="grow" />
            <button type="button" class="btn ghost small" onClick={back}>
              {T('Back to plan')}
            </button>
          </div>

          <details class="keys">
            <summary>{T('Keyboard')}</summary>
            <p>
              {[
                ['J / K', T('next / previous')],
                ['↵', T('looks right')],
                ['Space', T('compare')],
                ['S', T('save')],
                ['1–4', T('pick the keeper')],
                ['A', T('apply to all')],
                ['Z', T('undo')],
              ].map(([k, what], i) => (
                <span key={k}>
                  {i ? ' · ' : ''}
                  <kbd>{k}</kbd> {what}
                </span>
              ))}
            </p>
          </details>

          <button type="button" class="btn soft finish-btn" onClick={finish}>
            {T('Leave the rest as they are and finish')}
          </button>
          <small class="muted">{T("Groups you don't decide stay in your library, untouched.")}</small>
        </aside>
      </div>

      {drawer ? (
        <div class="undo-drawer" role="dialog" aria-label={T('Recent decisions')}>
          <div class="undo-head">
            <b>{T('Recent decisions')}</b>
            <button type="button" class="icon-btn" aria-label={T('Close')} onClick={() => setDrawer(false)}>
              <Icon name="close" size={16} />
            </button>
          </div>
          {model.undo.length === 0 ? (
            <p class="muted">{T('Nothing to undo yet.')}</p>
          ) : (
            <ol>
              {[...model.undo].reverse().map((e, k) => {
                const g = model.groups.get(e.groupId);
                return (
                  <li key={`${model.undo.length - k}`} class={k === 0 ? 'newest' : undefined}>
                    <div>
                      <b>{T(undoLabel(e, g))}</b>
                      <small class="muted">
                        {g ? classHeading(g.cls) : ''} · {T('group {id}', { id: e.groupId })}
                      </small>
                    </div>
                    <button type="button" class="btn ghost small" onClick={() => void undo(k + 1)}>
                      {k === 0 ? T('Undo') : T('Undo to here')}
                    </button>
                  </li>
                );
              })}
            </ol>
          )}
          <small class="muted">{T('Z undoes the last one.')}</small>
        </div>
      ) : null}

      {compare && compareGroup ? (
        <CompareView
          key={compare.groupId}
          group={compareGroup}
          decision={model.decisions.get(compareGroup.id) ?? null}
          start={compare.file}
          reduced={reduced}
          close={() => setCompare(null)}
          keepInstead={keepOther}
          toggle={toggle}
        />
      ) : null}

      <div class="fly-layer" ref={flyLayer} aria-hidden="true" />
    </div>
  );
}

