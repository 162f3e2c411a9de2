package vellox.corpus;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.objectweb.asm.TypeReference;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.AnnotationNode;
import org.objectweb.asm.tree.LabelNode;
import org.objectweb.asm.tree.LocalVariableAnnotationNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.TryCatchBlockNode;
import org.objectweb.asm.tree.TypeAnnotationNode;

/**
 * The type annotations inside a Code attribute, held against the input's
 * through an alignment of the two codes. ASM hangs an annotation with a code
 * offset on the instruction that starts at that offset and drops one whose
 * offset starts no instruction, so comparing the annotations per instruction
 * catches both an offset that moved to another instruction (an inserted
 * tracker call among them) and one that points into the middle of one.
 */
final class TypeAnnotations {
    /**
     * Input instruction k stands at same[k] of the new code; control sent to
     * it arrives at arrive[k] (arrive has one more entry, for the end).
     * Labels map to the position of the real instruction behind them.
     */
    record Alignment(List<AbstractInsnNode> in, List<AbstractInsnNode> out, int[] same, int[] arrive,
                     Map<LabelNode, Integer> inLabels, Map<LabelNode, Integer> outLabels) {}

    private TypeAnnotations() {}

    /** Null when every type annotation of the code is where it was, else the first problem. */
    static String check(MethodNode in, MethodNode out, Alignment alignment) {
        String problem = checkInstructions(alignment);
        if (problem == null) problem = checkTryCatchBlocks(in.tryCatchBlocks, out.tryCatchBlocks);
        if (problem == null)
            problem = checkLocalVariables("visible", in.visibleLocalVariableAnnotations,
                                          out.visibleLocalVariableAnnotations, alignment);
        if (problem == null)
            problem = checkLocalVariables("invisible", in.invisibleLocalVariableAnnotations,
                                          out.invisibleLocalVariableAnnotations, alignment);
        return problem;
    }

    /** How many type annotations the code holds, of every kind. */
    static int count(MethodNode method) {
        int count = size(method.visibleLocalVariableAnnotations) + size(method.invisibleLocalVariableAnnotations);
        for (AbstractInsnNode insn : method.instructions)
            count += size(insn.visibleTypeAnnotations) + size(insn.invisibleTypeAnnotations);
        for (TryCatchBlockNode block : method.tryCatchBlocks)
            count += size(block.visibleTypeAnnotations) + size(block.invisibleTypeAnnotations);
        return count;
    }

    private static int size(List<?> list) {
        return list == null ? 0 : list.size();
    }

    private static String checkInstructions(Alignment a) {
        boolean[] matched = new boolean[a.out().size()];
        for (int k = 0; k < a.in().size(); k++) {
            AbstractInsnNode x = a.in().get(k), y = a.out().get(a.same()[k]);
            matched[a.same()[k]] = true;
            String where = "input instruction " + k + " (new " + a.same()[k] + ")";
            String problem = sameList(where + ", visible", x.visibleTypeAnnotations, y.visibleTypeAnnotations);
            if (problem == null)
                problem = sameList(where + ", invisible", x.invisibleTypeAnnotations, y.invisibleTypeAnnotations);
            if (problem != null) return problem;
        }
        for (int j = 0; j < a.out().size(); j++) {
            AbstractInsnNode y = a.out().get(j);
            if (!matched[j] && size(y.visibleTypeAnnotations) + size(y.invisibleTypeAnnotations) > 0)
                return "the inserted instruction at " + j + " carries the type annotation "
                       + describe(first(y.visibleTypeAnnotations, y.invisibleTypeAnnotations));
        }
        return null;
    }

    private static TypeAnnotationNode first(List<TypeAnnotationNode> a, List<TypeAnnotationNode> b) {
        return size(a) > 0 ? a.get(0) : b.get(0);
    }

    /** The exception table is compared entry by entry elsewhere; its annotations go with each entry. */
    private static String checkTryCatchBlocks(List<TryCatchBlockNode> a, List<TryCatchBlockNode> b) {
        for (int i = 0; i < Math.min(a.size(), b.size()); i++) {
            String where = "exception table entry " + i;
            String problem = sameList(where + ", visible", a.get(i).visibleTypeAnnotations,
                                      b.get(i).visibleTypeAnnotations);
            if (problem == null)
                problem = sameList(where + ", invisible", a.get(i).invisibleTypeAnnotations,
                                   b.get(i).invisibleTypeAnnotations);
            if (problem != null) return problem;
        }
        return null;
    }

    /** Ranges by the local variable rule: a start at 0 stays 0, every other bound follows arrive. */
    private static String checkLocalVariables(String kind, List<LocalVariableAnnotationNode> a,
                                              List<LocalVariableAnnotationNode> b, Alignment alignment) {
        if (size(a) != size(b))
            return size(b) + " " + kind + " local variable type annotations instead of " + size(a);
        for (int i = 0; i < size(a); i++) {
            LocalVariableAnnotationNode x = a.get(i), y = b.get(i);
            String what = kind + " local variable type annotation " + describe(x);
            if (!describe(x).equals(describe(y))) return what + " became " + describe(y);
            if (x.start.size() != y.start.size() || !x.index.equals(y.index))
                return what + ": other variables " + y.index + " instead of " + x.index;
            for (int r = 0; r < x.start.size(); r++) {
                int start = position(alignment.inLabels(), x.start.get(r));
                int end = position(alignment.inLabels(), x.end.get(r));
                int wantStart = start <= 0 ? start : alignment.arrive()[start];
                int wantEnd = end < 0 ? end : alignment.arrive()[end];
                int gotStart = position(alignment.outLabels(), y.start.get(r));
                int gotEnd = position(alignment.outLabels(), y.end.get(r));
                if (wantStart < 0 || wantEnd < 0 || gotStart != wantStart || gotEnd != wantEnd)
                    return what + ": range " + r + " covers new instructions " + gotStart + " to " + gotEnd
                           + ", not " + wantStart + " to " + wantEnd;
            }
        }
        return null;
    }

    private static int position(Map<LabelNode, Integer> labels, LabelNode label) {
        Integer position = labels.get(label);
        return position == null ? -1 : position;
    }

    private static String sameList(String where, List<TypeAnnotationNode> a, List<TypeAnnotationNode> b) {
        List<String> x = describeAll(a), y = describeAll(b);
        return x.equals(y) ? null : where + ": type annotations " + y + " instead of " + x;
    }

    private static List<String> describeAll(List<TypeAnnotationNode> annotations) {
        List<String> texts = new ArrayList<>();
        if (annotations != null) for (TypeAnnotationNode annotation : annotations) texts.add(describe(annotation));
        return texts;
    }

    /** Target type and the rest of the type reference, type path, type and element values. */
    static String describe(TypeAnnotationNode annotation) {
        return String.format("0x%02x/%08x %s ", new TypeReference(annotation.typeRef).getSort(),
                             annotation.typeRef, annotation.typePath) + value(annotation);
    }

    private static String value(Object value) {
        if (value instanceof AnnotationNode annotation) {
            StringBuilder text = new StringBuilder(annotation.desc).append('(');
            List<Object> values = annotation.values == null ? List.of() : annotation.values;
            for (int i = 0; i + 1 < values.size(); i += 2)
                text.append(i == 0 ? "" : ", ").append(values.get(i)).append('=').append(value(values.get(i + 1)));
            return text.append(')').toString();
        }
        if (value instanceof List<?> list) {
            List<String> items = new ArrayList<>();
            for (Object item : list) items.add(value(item));
            return items.toString();
        }
        if (value instanceof String[] enumValue) return Arrays.toString(enumValue);  // {descriptor, name}
        if (value instanceof String text) return '"' + text + '"';
        if (value == null) return "null";
        return value.getClass().getSimpleName() + ":" + value;  // boxed primitives and Type
    }
}
