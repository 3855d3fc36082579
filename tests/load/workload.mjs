// The edits of the load run: for each client a fixed list of packets (adds first, then a mix of
// moves, property updates and resizes of the elements it added) and the state each element must
// have in the project database once all of them are applied.
import { makePacket } from '../e2e/builder_client.mjs';

// The seed page and the roots of its three blocks, where the added elements go.
export const PAGE_ID = 'home';
const PAGE_ROOTS = ['home-body', 'home-header', 'home-footer'];

// Edit kinds with the action each sends. "add" and "move" compact the database (VACUUM) after
// the change; "update-property" and "resize" do not.
export const KINDS = ['add', 'move', 'update', 'resize'];
export const ACTION_TYPES = { add: 'add', move: 'move', update: 'update-property', resize: 'resize' };
export const DEFAULT_MIX = { add: 10, move: 10, update: 60, resize: 20 };

// "add:10,move:10,update:60,resize:20" as weights; a kind left out weighs 0.
export function parseMix(text) {
  const mix = { add: 0, move: 0, update: 0, resize: 0 };
  for (const part of text.split(',').map((p) => p.trim()).filter(Boolean)) {
    const [kind, weight] = part.split(':');
    if (!(kind in mix) || !/^\d+(\.\d+)?$/.test(weight ?? '')) {
      throw new Error(`bad --mix item '${part}' (want kind:weight, kinds ${KINDS.join(', ')})`);
    }
    mix[kind] = Number(weight);
  }
  if (KINDS.every((k) => mix[k] === 0)) throw new Error('--mix gives every kind weight 0');
  return mix;
}

// A small seeded generator (mulberry32), so a run can be repeated edit for edit.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pickKind(rand, mix) {
  const total = KINDS.reduce((s, k) => s + mix[k], 0);
  let r = rand() * total;
  for (const k of KINDS) {
    if (r < mix[k]) return k;
    r -= mix[k];
  }
  return KINDS[KINDS.length - 1];
}

// The plan of client `index` on `domain`: `edits` packets, each with its global number `tag`
// (index * edits + position), which the data carries first so a receiver finds it cheaply.
// Returns { texts: the encoded packets in send order, kinds, steps: what each one sets }; the
// state of the elements after a number of them is expectedElements'.
export function planClient({ index, domain, edits, mix, seed }) {
  const rand = prng((seed ^ Math.imul(index + 1, 0x9e3779b1)) >>> 0);
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const elements = new Map(); // id -> { id, class, parentId, x, y, width, height, label }
  const steps = []; // per edit: { id, set: the fields it gives the element }
  const texts = []; // ids of the text elements, which moves may place anywhere
  let box = null; // the client's own layout element, a parent for its texts
  const packets = [];
  const kinds = [];
  let added = 0;

  for (let pos = 0; pos < edits; pos++) {
    const tag = index * edits + pos;
    const label = `c${index}-e${pos}`;
    // The first two edits add the client's box and a first text, so every later move or update
    // has an element of its own that was added before it.
    let kind = pos < 2 ? 'add' : pickKind(rand, mix);
    if (kind === 'move' && texts.length === 0) kind = 'update';
    let data;
    if (kind === 'add') {
      const id = `ld-c${index}-n${added++}`;
      const isBox = box === null;
      const parentId = isBox ? PAGE_ROOTS[0] : [...PAGE_ROOTS, box][int(0, PAGE_ROOTS.length)];
      const el = { id, class: isBox ? 'LayoutElement' : 'TextElement', parentId,
        x: int(0, 1200), y: int(0, 800), width: int(20, 600), height: int(20, 400), label };
      elements.set(id, el);
      if (isBox) box = id;
      else texts.push(id);
      steps.push({ id, set: { ...el } });
      data = { tag, id, class: el.class, parentId, x: el.x, y: el.y, width: el.width, height: el.height,
        content: isBox ? { label, childrenLayout: 'vertical' } : { label, text: { en: `Text ${label}` } } };
    } else if (kind === 'move') {
      const id = texts[int(0, texts.length - 1)];
      const el = elements.get(id);
      el.parentId = [...PAGE_ROOTS, box][int(0, PAGE_ROOTS.length)];
      // Half of the moves place the element beside another element of the client.
      const others = texts.filter((t) => t !== id);
      const refId = others.length && rand() < 0.5 ? others[int(0, others.length - 1)] : '';
      steps.push({ id, set: { parentId: el.parentId } });
      data = { tag, id, parentId: el.parentId, refId, after: rand() < 0.5 };
    } else {
      const all = [...elements.keys()];
      const id = all[int(0, all.length - 1)];
      const el = elements.get(id);
      if (kind === 'update') {
        el.x = int(0, 1200);
        el.label = label;
        steps.push({ id, set: { x: el.x, label } });
        data = { tag, id, properties: { x: el.x, label } };
      } else {
        el.x = int(0, 1200);
        el.y = int(0, 800);
        el.width = int(20, 600);
        el.height = int(20, 400);
        steps.push({ id, set: { x: el.x, y: el.y, width: el.width, height: el.height } });
        data = { tag, id, left: el.x, top: el.y, width: el.width, height: el.height };
      }
    }
    kinds.push(kind);
    packets.push(JSON.stringify(makePacket(domain, { pageId: PAGE_ID, actionType: ACTION_TYPES[kind],
      data: JSON.stringify(data) })));
  }
  return { texts: packets, kinds, steps };
}

// The elements of a plan as its first `count` edits leave them: Map id -> { id, class, parentId,
// x, y, width, height, label }.
export function expectedElements(plan, count) {
  const out = new Map();
  for (const { id, set } of plan.steps.slice(0, count)) out.set(id, { ...out.get(id), ...set });
  return out;
}

// The tag of a relayed edit packet, read from its raw text ("data" holds {"tag":N,...} as a JSON
// string inside the packet), or -1 for any other packet.
const TAG_MARK = '"data":"{\\"tag\\":';
export function tagOf(text) {
  const at = text.indexOf(TAG_MARK);
  if (at < 0) return -1;
  let n = 0;
  let i = at + TAG_MARK.length;
  const start = i;
  for (; i < text.length; i++) {
    const c = text.charCodeAt(i) - 48;
    if (c < 0 || c > 9) break;
    n = n * 10 + c;
  }
  return i > start ? n : -1;
}
